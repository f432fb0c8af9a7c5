#!/usr/bin/env bash
# Arguments go to bench/throughput.py and bench/scale.py (-k TEXT picks rows,
# --no-strace). A first argument naming a script runs only that one, with the
# rest: `./dev bench scale --n 1,100 --idle 2`.
set -euo pipefail
. "$(dirname "$0")/common.sh"
build_main >/dev/null
if [ $# -gt 0 ] && [ -f "$top/bench/$1.py" ]; then
    script=$1; shift
    stage_python python3 "$top/bench/$script.py" "$@"
    exit
fi
stage_python python3 "$top/bench/throughput.py" "$@"
if [ -f "$top/bench/transport.py" ]; then
    echo
    stage_python python3 "$top/bench/transport.py"
fi

# Deliveries by the workers, on the free-threaded interpreter beside this one,
# when that interpreter has been built (tools/free_threaded.sh).
echo
ft_rc=0
ft_out=$(bash "$top/tools/free_threaded.sh" --build-only 2>&1) || ft_rc=$?
if [ $ft_rc -eq 0 ]; then
    ft_python=$(printf '%s\n' "$ft_out" | tail -n 1)
    stage_python python3 "$top/bench/delivery.py" --ft "$ft_python:$top/build-ftrun/stage"
elif [ $ft_rc -eq 3 ]; then
    stage_python python3 "$top/bench/delivery.py" \
        --ft-skipped "no free-threaded interpreter built here; tools/free_threaded.sh builds one"
else
    stage_python python3 "$top/bench/delivery.py" \
        --ft-skipped "building the extension for it failed: $(printf '%s\n' "$ft_out" | tail -n 1)"
fi
echo
stage_python python3 "$top/bench/scale.py" "$@"
