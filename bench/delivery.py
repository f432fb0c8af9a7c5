"""What a worker's delivery costs, on the default build and on the
free-threaded one, side by side in the same run. Prints figures; not a test.

On one loop, 8 ports over loop:// echo concurrently, each read started
before its byte is written, so a worker completes it and attaches to
deliver it. Rows: aio.Serial read/write round trips, the same through
open_serial_connection streams, and, as a yardstick of the interpreter
alone, futures that a thread resolves through call_soon_threadsafe.
Then how long an ended transport's loop outlives the transport's last
delivery with the collector off (its maker's thread state has to go).

Each interpreter runs in its own process, rounds alternating between them;
medians of ROUNDS.

    delivery.py                                   this interpreter only
    delivery.py --ft PYTHON:PACKAGE_DIR           beside a free-threaded one
    delivery.py --ft-skipped REASON               say why that column is empty
"""

import argparse
import asyncio
import gc
import json
import os
import statistics
import subprocess
import sys
import threading
import time
import weakref

PAIRS = 8
TIMED = 0.5  # seconds per figure
ROUNDS = 3


async def rate(one, ports):
    """Runs `one(i)` on PAIRS coroutines for TIMED seconds; round trips per second."""
    done = [0]
    stop = time.perf_counter() + TIMED

    async def pair(i):
        while time.perf_counter() < stop:
            await one(i)
            done[0] += 1

    start = time.perf_counter()
    await asyncio.wait_for(asyncio.gather(*(pair(i) for i in range(ports))), 30)
    return done[0] / (time.perf_counter() - start)


async def aio_echo():
    import korvane.aio

    ports = [korvane.aio.Serial("loop://", timeout=2) for _ in range(PAIRS)]

    async def one(i):
        port = ports[i]
        reading = port.read(1)  # pending: the write's wake-up completes it on a worker
        await port.write(b"e")
        if len(await reading) != 1:
            raise RuntimeError("lost a byte")

    await one(0)
    try:
        return await rate(one, PAIRS)
    finally:
        for p in ports:
            p.close()


async def stream_echo():
    import korvane.aio

    ends = [await korvane.aio.open_serial_connection(url="loop://") for _ in range(PAIRS)]

    async def one(i):
        reader, writer = ends[i]
        writer.write(b"e")
        await reader.readexactly(1)

    await one(0)
    try:
        return await rate(one, PAIRS)
    finally:
        for _, writer in ends:
            writer.close()
        for _, writer in ends:
            await writer.wait_closed()


async def threadsafe_futures():
    loop = asyncio.get_running_loop()
    jobs = []
    wake = threading.Condition()
    ending = [False]

    def resolver():
        while True:
            with wake:
                while not jobs and not ending[0]:
                    wake.wait()
                if ending[0]:
                    return
                f = jobs.pop()
            loop.call_soon_threadsafe(f.set_result, b"e")

    threads = [threading.Thread(target=resolver, daemon=True) for _ in range(2)]
    for t in threads:
        t.start()

    async def one(i):
        f = loop.create_future()
        with wake:
            jobs.append(f)
            wake.notify()
        await f

    try:
        return await rate(one, PAIRS)
    finally:
        with wake:
            ending[0] = True
            wake.notify_all()


def freed_after_ms():
    """Milliseconds from an ended transport's connection_lost until its loop
    is freed, the collector off; None if not within 2 s."""
    import korvane.aio

    lost_at = []

    class Protocol(asyncio.Protocol):
        def __init__(self):
            self.got = asyncio.get_running_loop().create_future()

        def data_received(self, data):
            if not self.got.done():
                self.got.set_result(data)

        def connection_lost(self, exc):
            lost_at.append(time.perf_counter())

    async def ended():
        loop = asyncio.get_running_loop()
        transport, protocol = await korvane.aio.create_serial_connection(loop, Protocol, "loop://")
        transport.write(b"abc")
        await protocol.got
        transport.close()
        while not lost_at:
            await asyncio.sleep(0.001)
        return weakref.ref(loop)

    gc.collect()
    gc.disable()
    try:
        ref = asyncio.run(ended())
        deadline = time.perf_counter() + 2
        while ref() is not None and time.perf_counter() < deadline:
            time.sleep(0.0005)
        return None if ref() is not None else (time.perf_counter() - lost_at[0]) * 1e3
    finally:
        gc.enable()


ROWS = [  # name, workload, unit
    ("aio.Serial echo over loop://", aio_echo, "k/s"),
    ("streams echo over loop://", stream_echo, "k/s"),
    ("asyncio alone: threadsafe futures", threadsafe_futures, "k/s"),
]


def child():
    """One round of every figure on this interpreter, as JSON."""
    out = {name: asyncio.run(work()) / 1e3 for name, work, _ in ROWS}
    out["freed"] = [freed_after_ms() for _ in range(5)]
    json.dump(out, sys.stdout)


def one_round(python, package_dir, free_threaded):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    if free_threaded:
        env["PYTHON_GIL"] = "0"
    if package_dir:
        env["PYTHONPATH"] = package_dir
    got = subprocess.run([python, os.path.abspath(__file__), "--child"], env=env,
                         capture_output=True, text=True, timeout=300)
    if got.returncode != 0:
        raise RuntimeError(got.stderr.strip().splitlines()[-1] if got.stderr.strip() else f"exit {got.returncode}")
    return json.loads(got.stdout)


def describe(python, free_threaded):
    env = dict(os.environ, PYTHON_GIL="0") if free_threaded else None
    return subprocess.run([python, "-c", "import sys; print(sys.version.split()[0]"
                           " + ('t, lock off' if not getattr(sys, '_is_gil_enabled', lambda: True)() else ''))"],
                          env=env, capture_output=True, text=True).stdout.strip()


def main():
    args = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    args.add_argument("--ft", metavar="PYTHON:PACKAGE_DIR")
    args.add_argument("--ft-skipped", metavar="REASON")
    args.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    opts = args.parse_args()
    if opts.child:
        child()
        return

    columns = [("default", sys.executable, os.environ.get("PYTHONPATH", ""))]
    if opts.ft:
        python, _, package_dir = opts.ft.partition(":")
        columns.append(("free-threaded", python, package_dir))

    rounds = {name: [] for name, _, _ in columns}
    failed = {}
    for _ in range(ROUNDS):
        for name, python, package_dir in columns:
            if name in failed:
                continue
            try:
                rounds[name].append(one_round(python, package_dir, name == "free-threaded"))
            except Exception as e:  # one broken column must not hide the other
                failed[name] = f"{type(e).__name__}: {e}"

    print(f"deliveries by the runtime's workers, {PAIRS} concurrent echoes on one loop, median of {ROUNDS}"
          " [lowest-highest round]")
    for name, python, _ in columns:
        print(f"  {name}: {describe(python, name == 'free-threaded')}" + (f" -- failed: {failed[name]}" if name in failed else ""))
    if not opts.ft:
        print(f"  free-threaded: skipped ({opts.ft_skipped or 'no --ft interpreter given'})")

    def cell(name, row):
        got = [r[row] for r in rounds[name]]
        if not got:
            return "-", None
        mid = statistics.median(got)
        return f"{mid:6.1f} [{min(got):.1f}-{max(got):.1f}]", mid

    live = [name for name, _, _ in columns if rounds[name]]
    print(f"\n{'figure':36}" + "".join(f"{name + ' k/s':>26}" for name in live)
          + ("   ft / default" if len(live) == 2 else ""))
    for row, _, _ in ROWS:
        cells = [cell(name, row) for name in live]
        line = f"{row:36}" + "".join(f"{text:>26}" for text, _ in cells)
        if len(live) == 2 and cells[0][1] and cells[1][1]:
            line += f"   {cells[1][1] / cells[0][1]:13.2f}"
        print(line)

    print("\nan ended transport's loop freed, ms after connection_lost (collector off), worst of"
          f" {5 * ROUNDS}:")
    for name in live:
        times = [t for r in rounds[name] for t in r["freed"]]
        worst = "not within 2 s" if any(t is None for t in times) else f"{max(times):.1f} ms"
        print(f"  {name}: {worst}")


if __name__ == "__main__":
    main()
