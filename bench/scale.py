"""Many waiting reads on one event loop. Prints figures; not a test.

N pseudo-terminals, each with one read pending on the same asyncio loop, in
three flavours on the same ptys: korvane's transport (connection_for_serial
over a korvane.Serial), korvane.aio.Serial (a task per port awaiting read(1))
and asyncio's own loop.add_reader + os.read on the slave descriptor, the
physical limit. The master ends play the devices, written from the loop's
thread. For each N and flavour, median of 3 rounds:

  latency      one byte written to one master, until the reader sees it (µs)
  deliveries/s one byte written to every master per round, until all are seen
  start        µs to start one more pending read (aio.Serial: read(1);
               transport: connection_for_serial; add_reader: add_reader)
  idle CPU     the process's CPU while every read waits, in % of one core
  KiB/reader   resident memory taken by the N waiting readers, per reader

Then 5,000 idle loop:// transports (CPU while idle, one byte written into one
until its data_received), and aio.Serial open / read / close cycles with K
other ports reading. Finally, with strace, system calls per delivery at N=1.

    scale.py                      everything (a few minutes)
    scale.py --n 1,100 --idle 2   a quick run
    scale.py -k aio               only the rows whose name contains "aio"
    scale.py --no-strace          skip the system call counts
"""

import argparse
import asyncio
import ctypes
import gc
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import termios
import tty

import korvane
import korvane.aio as aio

ROUNDS = 3
PAGE = os.sysconf("SC_PAGE_SIZE")
SAMPLES = 200  # latency samples per round, fewer if they take longer than...
SAMPLE_TIME = 0.5  # ...seconds
FEED_TIME = 0.5  # seconds of fed rounds per figure (at least 3 rounds)
EXTRA = 20  # ports for the start figure
WAIT = 10  # seconds; a delivery that takes longer fails the run
LOOP_PORTS = 5000
CYCLE_KS = (1, 2500)
CYCLE_TIME = 0.5  # seconds per cycles figure
PROBE_DELIVERIES = 2000
MARK_BEGIN, MARK_END = "/korvane-scale/begin", "/korvane-scale/end"

libc = ctypes.CDLL(None)


class Stuck(Exception):
    pass


def resident():
    """Resident bytes, with freed heap given back first so growth shows."""
    gc.collect()
    libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


async def bounded(future):
    try:
        return await asyncio.wait_for(future, WAIT)
    except TimeoutError:
        raise Stuck(f"nothing arrived within {WAIT} s") from None


class Meter:
    """Counts bytes seen by every reader of a flavour; `done` resolves when
    `left` reaches zero. `at` is when the last one was seen."""

    def __init__(self):
        self.left, self.done, self.at = 0, None, 0.0

    def arm(self, n):
        self.left = n
        self.done = asyncio.get_running_loop().create_future()

    def got(self, n):
        self.at = time.perf_counter()
        self.left -= n
        if self.left <= 0 and self.done is not None and not self.done.done():
            self.done.set_result(None)


class Pair:
    __slots__ = ("master", "slave", "path")

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)

    def close(self):
        os.close(self.master)
        os.close(self.slave)


# --- the flavours: start(pairs) makes one waiting reader per pair ----------

class Counter(asyncio.Protocol):
    def __init__(self, meter):
        self.meter = meter

    def data_received(self, data):
        self.meter.got(len(data))

    def connection_lost(self, exc):
        pass


class Transport:
    name = "transport"

    def __init__(self, meter):
        self.meter, self.transports, self.ports = meter, [], []

    def open(self, pairs):
        self.ports = [korvane.Serial(p.path) for p in pairs]

    async def start(self):
        loop = asyncio.get_running_loop()
        for port in self.ports:
            transport, _ = await aio.connection_for_serial(loop, lambda: Counter(self.meter), port)
            self.transports.append(transport)

    async def start_more(self, pairs):
        """µs per start on fresh ports, stopped again afterwards."""
        more = Transport(self.meter)
        more.open(pairs)
        begin = time.perf_counter()
        await more.start()
        took = time.perf_counter() - begin
        await more.stop()
        return took / len(pairs) * 1e6

    async def stop(self):
        for t in self.transports:
            t.close()
        await asyncio.sleep(0.01)
        for port in self.ports:
            port.close()
        self.transports, self.ports = [], []


class AioSerial:
    name = "aio.Serial"

    def __init__(self, meter):
        self.meter, self.tasks, self.ports = meter, [], []

    def open(self, pairs):
        self.ports = [aio.Serial(p.path) for p in pairs]

    async def reader(self, port):
        got = self.meter.got
        while True:
            got(len(await port.read(1)))

    async def start(self):
        self.tasks = [asyncio.create_task(self.reader(port)) for port in self.ports]
        await asyncio.sleep(0)

    async def start_more(self, pairs):
        ports = [aio.Serial(p.path) for p in pairs]
        took = []
        for _ in range(5):
            begin = time.perf_counter()
            futures = [port.read(1) for port in ports]
            took.append(time.perf_counter() - begin)
            for f in futures:
                f.cancel()
            await asyncio.wait(futures, timeout=WAIT)
        for port in ports:
            port.close()
        return statistics.median(took) / len(pairs) * 1e6

    async def stop(self):
        for t in self.tasks:
            t.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        for port in self.ports:
            port.close()
        self.tasks, self.ports = [], []


class AddReader:
    name = "add_reader"

    def __init__(self, meter):
        self.meter, self.fds = meter, []

    def open(self, pairs):
        self.fds = [p.slave for p in pairs]
        for fd in self.fds:
            termios.tcflush(fd, termios.TCIFLUSH)

    def ready(self, fd):
        self.meter.got(len(os.read(fd, 65536)))

    async def start(self):
        loop = asyncio.get_running_loop()
        for fd in self.fds:
            loop.add_reader(fd, self.ready, fd)

    async def start_more(self, pairs):
        loop = asyncio.get_running_loop()
        begin = time.perf_counter()
        for p in pairs:
            loop.add_reader(p.slave, self.ready, p.slave)
        took = time.perf_counter() - begin
        for p in pairs:
            loop.remove_reader(p.slave)
        return took / len(pairs) * 1e6

    async def stop(self):
        loop = asyncio.get_running_loop()
        for fd in self.fds:
            loop.remove_reader(fd)
        self.fds = []


FLAVOURS = (Transport, AioSerial, AddReader)


# --- the figures -----------------------------------------------------------

async def latency(pairs, meter):
    took = []
    deadline = time.perf_counter() + SAMPLE_TIME
    for i in range(SAMPLES):
        pair = pairs[(i * 7919) % len(pairs)]
        meter.arm(1)
        begin = time.perf_counter()
        os.write(pair.master, b"x")
        await bounded(meter.done)
        took.append(meter.at - begin)
        if time.perf_counter() > deadline and len(took) >= 10:
            break
    return statistics.median(took) * 1e6


async def deliveries(pairs, meter):
    rounds = 0
    begin = time.perf_counter()
    while rounds < 3 or time.perf_counter() - begin < FEED_TIME:
        meter.arm(len(pairs))
        for pair in pairs:
            os.write(pair.master, b"x")
        await bounded(meter.done)
        rounds += 1
    return rounds * len(pairs) / (time.perf_counter() - begin)


async def idle_cpu(seconds):
    gc.collect()
    cpu, wall = time.process_time(), time.perf_counter()
    await asyncio.sleep(seconds)
    return (time.process_time() - cpu) / (time.perf_counter() - wall) * 100


async def one_round(flavour, pairs, extra, idle):
    meter = Meter()
    f = flavour(meter)
    f.open(pairs)
    await asyncio.sleep(0)
    before = resident()
    await f.start()
    await asyncio.sleep(0.05)  # a transport's first read waits on a worker
    memory = (resident() - before) / len(pairs) / 1024
    try:
        figures = {
            "latency": await latency(pairs, meter),
            "rate": await deliveries(pairs, meter),
            "start": await f.start_more(extra),
            "cpu": await idle_cpu(idle),
            "memory": memory,
        }
    finally:
        await f.stop()
    return figures


def fmt(value, spec):
    return "-" if value is None else format(value, spec)


def pty_table(opts, pool, names):
    flavours = [f for f in FLAVOURS if f.name in names]
    if not flavours:
        return
    print(f"N pending reads on one event loop over ptys, median of {ROUNDS} rounds"
          f" (idle CPU over {opts.idle:g} s from N = 1,000, {opts.idle / 5:g} s below;"
          f" KiB/reader from N = 100)")
    widths = [11, 6, 11, 7, 13, 7, 9, 9, 10]
    head = ["flavour", "N", "latency µs", "× raw", "deliveries/s", "× raw", "start µs", "idle CPU", "KiB/reader"]
    print_head(head, widths)
    for n in opts.n:
        pairs, extra = pool[:n], pool[-EXTRA:]
        idle = (opts.idle if n >= 1000 else opts.idle / 5) / ROUNDS
        rounds = {f.name: [] for f in flavours}
        try:
            for _ in range(ROUNDS):
                for f in flavours:
                    rounds[f.name].append(asyncio.run(one_round(f, pairs, extra, idle)))
        except Exception as e:  # one broken N must not hide the others
            print(table_line([f"N={n}", f"failed: {type(e).__name__}: {e}"], widths), flush=True)
            continue
        med = {name: {k: statistics.median(r[k] for r in rs) for k in rs[0]} for name, rs in rounds.items()}
        raw = med.get(AddReader.name)
        for f in flavours:
            m = med[f.name]
            cells = [f.name, f"{n:,}", f"{m['latency']:.1f}",
                     fmt(raw and m["latency"] / raw["latency"], ".2f"),
                     f"{m['rate']:,.0f}", fmt(raw and m["rate"] / raw["rate"], ".2f"),
                     f"{m['start']:.1f}", f"{m['cpu']:.2f} %",
                     fmt(m["memory"] if n >= 100 else None, ".2f")]
            print(table_line(cells, widths), flush=True)


# --- loop:// transports ----------------------------------------------------

async def loop_round(count, idle):
    loop = asyncio.get_running_loop()
    meter = Meter()
    before = resident()
    ports = [korvane.serial_for_url("loop://") for _ in range(count)]
    transports = []
    try:
        for port in ports:
            transport, _ = await aio.connection_for_serial(loop, lambda: Counter(meter), port)
            transports.append(transport)
        await asyncio.sleep(0.05)
        memory = (resident() - before) / count / 1024
        cpu = await idle_cpu(idle)
        took = []
        deadline = time.perf_counter() + SAMPLE_TIME
        for i in range(SAMPLES):
            meter.arm(1)
            begin = time.perf_counter()
            transports[(i * 7919) % count].write(b"x")
            await bounded(meter.done)
            took.append(meter.at - begin)
            if time.perf_counter() > deadline and len(took) >= 10:
                break
        return statistics.median(took) * 1e6, cpu, memory
    finally:
        for t in transports:
            t.close()
        await asyncio.sleep(0.01)
        for port in ports:
            port.close()


def loop_row(opts):
    runs = [asyncio.run(loop_round(LOOP_PORTS, opts.idle / ROUNDS)) for _ in range(ROUNDS)]
    lat, cpu, mem = (statistics.median(r[i] for r in runs) for i in range(3))
    print(f"\n{LOOP_PORTS:,} idle loop:// transports, median of {ROUNDS} rounds (idle CPU over {opts.idle:g} s)")
    print(f"  idle CPU {cpu:.2f} % of one core; one byte written into one arrives in {lat:.1f} µs;"
          f" {mem:.2f} KiB per transport")


# --- open, read, close cycles ----------------------------------------------

async def cycle_round(others, path):
    f = AioSerial(Meter())
    f.open(others)
    await f.start()
    try:
        cycles = 0
        begin = time.perf_counter()
        while time.perf_counter() - begin < CYCLE_TIME:
            port = aio.Serial(path)
            read = port.read(1)
            port.close()
            try:
                await bounded(read)
            except korvane.SerialException:
                pass
            cycles += 1
        return cycles / (time.perf_counter() - begin)
    finally:
        await f.stop()


def cycle_rows(pool):
    print(f"\naio.Serial open, read(1), close cycles with K other ports reading, median of {ROUNDS} rounds")
    for k in CYCLE_KS:
        k = min(k, len(pool) - 1)
        rate = statistics.median(asyncio.run(cycle_round(pool[:k], pool[-1].path)) for _ in range(ROUNDS))
        print(f"  K = {k:>5,}: {rate:,.0f} cycles/s", flush=True)


# --- system calls per delivery at N = 1 (needs strace) -----------------------

def mark(path):
    try:
        os.stat(path)  # fails; strace sees it
    except FileNotFoundError:
        pass


def probe(name):
    """PROBE_DELIVERIES one-byte deliveries through one flavour between two
    marker calls, for strace to count; prints Python blocks per delivery."""
    flavour = next(f for f in FLAVOURS if f.name == name)
    pair = Pair()

    async def main():
        meter = Meter()
        f = flavour(meter)
        f.open([pair])
        await f.start()
        await asyncio.sleep(0.05)
        for _ in range(100):  # warm caches and free lists
            meter.arm(1)
            os.write(pair.master, b"x")
            await bounded(meter.done)
        gc.collect()
        gc.disable()
        blocks = sys.getallocatedblocks()
        mark(MARK_BEGIN)
        for _ in range(PROBE_DELIVERIES):
            meter.arm(1)
            os.write(pair.master, b"x")
            await meter.done
        mark(MARK_END)
        grew = sys.getallocatedblocks() - blocks
        gc.enable()
        await f.stop()
        return grew

    grew = asyncio.run(main())
    print(grew / PROBE_DELIVERIES)


def count_calls(name):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "trace")
        run = subprocess.run(["strace", "-f", "-qq", "-o", out, sys.executable, __file__, "--probe", name],
                             capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            raise RuntimeError(run.stderr.strip().splitlines()[-1] if run.stderr.strip() else "probe failed")
        calls, inside = {}, False
        with open(out) as f:
            for line in f:
                if MARK_BEGIN in line and "stat" in line:
                    inside = True
                    continue
                if MARK_END in line:
                    break
                if not inside or "resumed>" in line or "+++" in line or "---" in line:
                    continue
                call = line.split(None, 1)[1].split("(", 1)[0] if " " in line else ""
                if call:
                    calls[call] = calls.get(call, 0) + 1
        return calls, float(run.stdout.split()[-1])


def calls_table(names):
    print(f"\nSystem calls per one-byte delivery at N = 1 (strace -f, {PROBE_DELIVERIES:,} deliveries;"
          " the master write is one of them); Python blocks kept per delivery")
    for name in names:
        try:
            calls, blocks = count_calls(name)
        except (RuntimeError, subprocess.TimeoutExpired, ValueError, IndexError) as e:
            print(f"  {name}: failed: {e}")
            continue
        total = sum(calls.values()) / PROBE_DELIVERIES
        each = ", ".join(f"{c} {n / PROBE_DELIVERIES:.2f}"
                         for c, n in sorted(calls.items(), key=lambda kv: -kv[1]) if n / PROBE_DELIVERIES >= 0.05)
        print(f"  {name:<11} {total:5.2f}  ({each}); blocks {blocks:+.3f}", flush=True)


# --- the table -------------------------------------------------------------

def table_line(cells, widths):
    return " | ".join(c.ljust(w) if i == 0 else c.rjust(w)
                      for i, (c, w) in enumerate(zip(cells, widths))).rstrip()


def print_head(head, widths):
    print(table_line(head, widths))
    print("-+-".join("-" * w for w in widths))


def descriptors_for(n):
    # Per pty: master, slave and korvane's own descriptor; the loop's and the
    # runtime's on top.
    want = 3 * (n + EXTRA + 1) + 1000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard) if hard != resource.RLIM_INFINITY else want, hard))


def main():
    args = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    args.add_argument("-k", metavar="TEXT", default="", help="only the rows whose name contains TEXT")
    args.add_argument("--n", default="1,100,1000,3000", help="the N values, comma-separated (default 1,100,1000,3000)")
    args.add_argument("--idle", type=float, default=10.0, help="seconds of idle CPU measurement (default 10)")
    args.add_argument("--no-strace", action="store_true", help="skip the system call counts")
    args.add_argument("--probe", help=argparse.SUPPRESS)
    opts = args.parse_args()
    if opts.probe:
        probe(opts.probe)
        return
    opts.n = sorted({int(v.replace("_", "")) for v in opts.n.split(",") if v.strip()})
    names = [f.name for f in FLAVOURS if opts.k in f.name]
    loop_wanted, cycle_wanted = opts.k in "loop://", opts.k in "open-read-close"
    biggest = max([*opts.n, CYCLE_KS[-1] + 1 if cycle_wanted else 1])
    descriptors_for(biggest)
    started = time.perf_counter()
    pool = [Pair() for _ in range(biggest + EXTRA)]
    try:
        pty_table(opts, pool, names)
        if loop_wanted:
            loop_row(opts)
        if cycle_wanted:
            cycle_rows(pool)
    finally:
        for pair in pool:
            pair.close()
    print(f"({time.perf_counter() - started:.0f} s)")
    if names and not opts.no_strace and shutil.which("strace"):
        calls_table(names)


if __name__ == "__main__":
    main()
