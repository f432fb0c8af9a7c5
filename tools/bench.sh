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
echo
stage_python python3 "$top/bench/scale.py" "$@"
