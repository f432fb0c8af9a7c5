"""Operations parked on an event loop past their deadline: every look at them
from another thread sees them ended, even while a runtime worker is taking
them over; what a worker takes over together ends with what had come by each
deadline; and in a forked child, a parent's operation is never polled.
Pseudo-terminals stand in for devices; the master end plays the device."""

import asyncio
import os
import signal
import threading
import time
import tty
import warnings

import pytest

import korvane
import korvane.aio as aio

pytestmark = pytest.mark.timeout(120)

FORKED = "korvane cannot be used in a child process created by fork()"


@pytest.fixture
def ptys():
    """Makes (master, aio.Serial) pairs; closes them all afterwards."""
    made = []

    def make(**settings):
        master, slave = os.openpty()
        tty.setraw(master)
        port = aio.Serial(os.ttyname(slave), **settings)
        made.append((master, slave, port))
        return master, port

    yield make
    for master, slave, port in made:
        port.close()
        os.close(master)
        os.close(slave)


class HoldingLoop(asyncio.SelectorEventLoop):
    """Runs `on_hold` inside the first delivery that a thread other than the
    loop's own makes through it (a runtime worker handing over a result)."""

    def __init__(self, on_hold):
        super().__init__()
        self.on_hold = on_hold
        self.held_on = None

    def call_soon_threadsafe(self, callback, *args, context=None):
        if self.held_on is None and threading.get_ident() != self._thread_id:
            self.held_on = threading.get_ident()
            self.on_hold()
        return super().call_soon_threadsafe(callback, *args, context=context)


def overdue_round(make_port, on_hold, n=8, timeout=0.2):
    """Starts `n` reads on a HoldingLoop, then blocks the loop well past their
    deadlines, so a worker takes them over and delivers the first through
    `on_hold(pairs, futures)`. Returns (pairs, futures, latest deadlines), or
    None when the loop's own thread delivered first (the round proves
    nothing)."""
    pairs = [make_port(timeout=timeout) for _ in range(n)]
    futures, deadlines = [], []
    loop = HoldingLoop(lambda: on_hold(pairs, futures))

    async def main():
        for _, port in pairs:
            futures.append(port.read(10))
            deadlines.append(time.monotonic() + timeout)
        for f in futures:
            f.add_done_callback(lambda f: None)
        time.sleep(timeout + 1.5)  # blocked: the runtime must take them

    try:
        loop.run_until_complete(main())
        loop.run_until_complete(asyncio.sleep(0))
    finally:
        loop.close()
    if loop.held_on is None:
        return None
    return pairs, futures, deadlines


def held_round(make_port, on_hold, proves=lambda pairs, futures, deadlines: True):
    """A round a worker delivered and `proves` accepts; a round that failed
    either is run again."""
    delivered = False
    for _ in range(5):
        got = overdue_round(make_port, on_hold)
        delivered = delivered or got is not None
        if got and proves(*got):
            return got
    if not delivered:
        pytest.fail("a worker never delivered: the loop met every deadline itself")
    pytest.fail("no round a worker delivered proved anything")


def test_overdue_reads_taken_together_end_with_what_came_by_their_deadlines(ptys):
    # The first delivery writes to every device; a read not yet polled then
    # would take a byte that came after its deadline.
    written = {}

    def on_hold(pairs, futures):
        written["at"] = time.monotonic()
        for master, _ in pairs:
            os.write(master, b"x")
        end = time.monotonic() + 5
        while not all(port.in_waiting for _, port in pairs) and time.monotonic() < end:
            time.sleep(0.005)

    def due(pairs, futures, deadlines):
        # Only a read noted past its deadline by the write is judged: a main
        # thread stalled before noting the first leaves none, and proves
        # nothing.
        return [(f, port) for (_, port), f, d in zip(pairs, futures, deadlines) if d < written["at"]]

    ended = due(*held_round(ptys, on_hold, proves=due))
    # The bytes stay for the next reads.
    assert [(f.result(), port.in_waiting) for f, port in ended] == [(b"", 1)] * len(ended)


def test_a_look_while_a_worker_delivers_sees_every_overdue_read_ended(ptys, side_by_side):
    # Looks from another thread begin while a worker is in the middle of
    # handing over the first overdue read, after every deadline. Each kind of
    # look has a round of its own; the rounds wait side by side.
    def round_of(look):
        seen = []

        def on_hold(pairs, futures):
            def looker():
                for f in futures:
                    try:
                        seen.append(getattr(f, look)())
                    except Exception as e:  # noqa: BLE001 - what the look raised is the finding
                        seen.append(e)

            seen.clear()
            t = threading.Thread(target=looker)
            t.start()
            t.join(30)

        held_round(ptys, on_hold)
        return seen

    ended = {"done": True, "result": b"", "exception": None}
    got = side_by_side({look: lambda look=look: round_of(look) for look in ended}, bound=60)
    assert got == {look: [value] * 8 for look, value in ended.items()}


@pytest.mark.parametrize("loop_state", ["stopped", "running"])
def test_looks_begun_after_the_deadlines_see_them_ended_whoever_polls(ptys, loop_state):
    # Many reads end at once; two threads look at each as the loop's own
    # wake or the runtime's backstop ends them, one from the first deadline,
    # one from the last, both until a little after the last.
    n, timeout = 60, 0.05
    pairs = [ptys(timeout=timeout) for _ in range(n)]
    loop = asyncio.new_event_loop()
    bad = []

    def looker(reads, begin, end):
        while time.monotonic() < begin:
            time.sleep(0.0005)
        passes = 0
        while passes < 3 or time.monotonic() < end:
            passes += 1
            for f, deadline in reads:
                # Only a read past its deadline is looked at: an earlier look
                # may see it pending, and hands it over to the runtime.
                if time.monotonic() >= deadline and not f.done():
                    bad.append(f)

    try:
        for _ in range(5):
            async def start():
                reads = []
                for _, port in pairs:
                    f = port.read(10)
                    # Noted after the read began, so no earlier than its deadline.
                    reads.append((f, time.monotonic() + timeout))
                return reads

            reads = loop.run_until_complete(start())
            first, last = min(d for _, d in reads), max(d for _, d in reads)
            threads = [threading.Thread(target=looker, args=(reads, begin, last + 0.005)) for begin in (first, last)]
            if loop_state == "running":
                threads.append(threading.Thread(target=loop.run_until_complete,
                                                args=(asyncio.sleep(timeout + 0.3),)))
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
            assert [f.result() for f, _ in reads] == [b""] * n
    finally:
        loop.close()
    assert len(bad) == 0


def child_look(fut, look):
    """What a look at a parent's pending operation gives in a forked child."""
    try:
        if look == "done":
            return repr(fut.done())
        if look == "await":
            return repr(asyncio.run(asyncio.wait_for(_await(fut), 2)))
        if look == "wait(1)":
            return repr(fut.wait(1))
        return repr(getattr(fut, look)())
    except korvane.SerialException as e:
        return str(e)
    except BaseException as e:  # noqa: BLE001 - anything else is the finding
        return f"{type(e).__name__}: {e}"


async def _await(fut):
    return await fut


@pytest.mark.parametrize(
    "look, expected",
    [
        ("done", "False"),
        ("result", FORKED),
        ("exception", FORKED),
        ("wait", FORKED),
        ("wait(1)", FORKED),
        ("await", FORKED),
    ],
)
def test_a_forked_childs_look_at_a_parents_overdue_read_leaves_its_port_alone(ptys, look, expected):
    master, port = ptys(timeout=0.3)
    loop = asyncio.new_event_loop()
    started = threading.Event()
    futures = []

    async def start():
        futures.append(port.read(4))
        started.set()
        await asyncio.sleep(0.5)

    runner = threading.Thread(target=loop.run_until_complete, args=(start(),))
    runner.start()
    try:
        assert started.wait(10)
        fut = futures[0]
        go_r, go_w = os.pipe()
        out_r, out_w = os.pipe()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            code = 1
            try:
                signal.alarm(10)  # a look that hangs kills the child
                os.read(go_r, 1)  # the parent's read has ended and bytes wait
                os.write(out_w, child_look(fut, look).encode())
                code = 0
            finally:
                os._exit(code)
        os.close(out_w)
        os.close(go_r)
        # The parent's read ends at its deadline; the next bytes are for its
        # next read, and the child looks at its copy only then.
        assert fut.wait(10) == b""
        os.write(master, b"abcd")
        os.write(go_w, b"g")
        os.close(go_w)
        _, status = os.waitpid(pid, 0)
        said = os.read(out_r, 500).decode()
        os.close(out_r)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
        assert said == expected
        assert port.read(4).wait(10) == b"abcd"
    finally:
        runner.join(10)
        loop.close()
