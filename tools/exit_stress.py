"""Interpreter exit while the runtime's workers are delivering: counts the
children that crash, abort or hang.

Each child opens 3 Serial and 2 aio.Serial on pseudo-terminals whose far ends
a forked feeder keeps writing to; it reads with blocking calls on daemon
threads, with done-callbacks that run on the workers (and now and then raise,
so the workers write unraisable reports to stderr), and with a task on a loop
in a daemon thread; then it returns from its script while data still arrives.

    exit_stress.py --runs 2000 --parallel 2
    exit_stress.py --child            one child (what the runs start)
    exit_stress.py --ways 10          each way out of the process (the rows of
                                      tests/python/test_process_edges.py) 10
                                      times: what each run came to

Exits 1 when any child failed. Run it with the interpreter to check (the
staged package on PYTHONPATH).
"""

import argparse
import collections
import concurrent.futures
import importlib.util
import os
import signal
import subprocess
import sys
import tempfile
import time

HANG_AFTER = 30  # seconds; a child still there is counted as hung
PORTS = 5


def feed(masters, parent):
    """The feeder's body: writes to every master end until the child is gone."""
    for m in masters:
        os.set_blocking(m, False)
    deadline = time.monotonic() + HANG_AFTER
    chunk = b"f" * 256
    while os.getppid() == parent and time.monotonic() < deadline:
        for m in masters:
            try:
                os.write(m, chunk)
                os.read(m, 4096)  # what the child echoes back, so nothing fills
            except OSError:
                pass
        time.sleep(0.0005)
    os._exit(0)


def child():
    import random
    import threading

    pairs = [os.openpty() for _ in range(PORTS)]
    masters = [m for m, _ in pairs]
    names = [os.ttyname(s) for _, s in pairs]
    # Forked before the runtime starts: the feeder has no threads to lose.
    parent = os.getpid()
    if os.fork() == 0:
        feed(masters, parent)

    import asyncio

    import korvane
    import korvane.aio

    blocking = [korvane.Serial(n) for n in names[:3]]
    callbacks, tasked = (korvane.aio.Serial(n) for n in names[3:])

    def read_forever(port):
        while True:
            port.read(32)

    for port in blocking:
        threading.Thread(target=read_forever, args=(port,), daemon=True).start()

    calls = [0]

    def again(fut):
        calls[0] += 1
        callbacks.read(16).add_done_callback(again)
        if calls[0] % 8 == 0:
            raise RuntimeError("a done-callback that fails")  # reported to stderr

    callbacks.read(16).add_done_callback(again)

    async def task_reads():
        while True:
            await tasked.read(16)
            await tasked.write(b"e")

    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_until_complete, args=(task_reads(),), daemon=True).start()

    time.sleep(random.uniform(0.01, 0.06))
    # Returns with reads pending and data arriving.


def run(python, runs, parallel):
    outcome = collections.Counter()
    notes = collections.Counter()
    running = []
    started = 0
    begin = time.monotonic()
    env = dict(os.environ)

    def finish(proc, log, since):
        code = proc.returncode
        log.seek(0)
        text = log.read().decode("utf-8", "replace")
        log.close()
        if code == 0:
            kind = "ok"
        elif code < 0:
            kind = {signal.SIGSEGV: "crash", signal.SIGBUS: "crash",
                    signal.SIGABRT: "abort"}.get(-code, f"signal {-code}")
        else:
            kind = f"exit {code}"
        if "Fatal Python error" in text:
            if kind != "crash":
                kind = "abort"
            line = next(l for l in text.splitlines() if "Fatal Python error" in l)
            notes[line[:160]] += 1
        outcome[kind] += 1

    while started < runs or running:
        while started < runs and len(running) < parallel:
            log = tempfile.TemporaryFile()
            proc = subprocess.Popen([python, os.path.abspath(__file__), "--child"],
                                    stdout=subprocess.DEVNULL, stderr=log, env=env)
            running.append((proc, log, time.monotonic()))
            started += 1
        time.sleep(0.005)
        still = []
        for proc, log, since in running:
            if proc.poll() is not None:
                finish(proc, log, since)
            elif time.monotonic() - since > HANG_AFTER:
                proc.kill()
                proc.wait()
                log.close()
                outcome["hang"] += 1
            else:
                still.append((proc, log, since))
        running = still
    elapsed = time.monotonic() - begin
    return outcome, notes, elapsed


def ways(runs, parallel):
    """Runs every way out `runs` times; prints a row a way: how its runs ended."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python", "test_process_edges.py")
    spec = importlib.util.spec_from_file_location("process_edges", path)
    edges = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(edges)

    def once(way, code):
        try:
            got = edges.run(edges.EXIT_WAYS, way, timeout=HANG_AFTER)
        except subprocess.TimeoutExpired:
            return "hang"
        return edges.exit_outcome(way, code, got)

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        for way, code in edges.EXIT_ROWS:
            outcome = collections.Counter(pool.map(lambda _: once(way, code), range(runs)))
            failed += runs - outcome["ok"]
            print(f"{way:45} " + ", ".join(f"{kind} {n}" for kind, n in outcome.most_common()), flush=True)
    return 1 if failed else 0


def main():
    args = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    args.add_argument("--runs", type=int, default=200)
    args.add_argument("--parallel", type=int, default=2)
    args.add_argument("--python", default=sys.executable)
    args.add_argument("--ways", type=int, metavar="RUNS", help="run each way out of the process RUNS times")
    args.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    opts = args.parse_args()
    if opts.child:
        child()
        return 0
    if opts.ways:
        return ways(opts.ways, opts.parallel)
    outcome, notes, elapsed = run(opts.python, opts.runs, opts.parallel)
    failed = sum(n for kind, n in outcome.items() if kind != "ok")
    print(f"{opts.runs} children, {opts.parallel} at a time, {elapsed:.0f} s: "
          + ", ".join(f"{kind} {n}" for kind, n in sorted(outcome.items())))
    for line, n in notes.most_common():
        print(f"  {n} x {line}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
