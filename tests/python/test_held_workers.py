"""Looks at reads past their deadline while done-callbacks hold both runtime
workers (user code may sleep there, or wait for a lock the looking thread
holds): each look ends the read itself, at once, with the clock's answer,
instead of waiting for a worker to be free, and leaves the read's own
done-callbacks to a worker: a look runs no user code. Pseudo-terminals stand
in for devices."""

import asyncio
import os
import subprocess
import sys
import threading
import time
import tty

import pytest

import korvane.aio as aio

pytestmark = pytest.mark.timeout(120)

TIMEOUT = 0.3


@pytest.fixture
def held_workers():
    """Holds both runtime workers in done-callbacks until the test ends, or
    until the event it gives is set."""
    entered = threading.Semaphore(0)
    release = threading.Event()
    ports = []
    for _ in range(2):
        port = aio.Serial("loop://", timeout=5)
        port.read(1).add_done_callback(lambda f: (entered.release(), release.wait(60)))
        port.write(b"x")
        ports.append(port)
        assert entered.acquire(timeout=10), "a worker was not held"
    yield release
    release.set()
    for port in ports:
        port.close()


@pytest.fixture
def pty_ports():
    """Makes ports over pseudo-terminals; closes them all afterwards."""
    made = []

    def make():
        master, slave = os.openpty()
        tty.setraw(master)
        port = aio.Serial(os.ttyname(slave), timeout=TIMEOUT)
        made.append((master, slave, port))
        return port

    yield make
    for master, slave, port in made:
        port.close()
        os.close(master)
        os.close(slave)


def look_at(fut, look, loop):
    if look == "done on the loop's thread":
        async def done():
            return fut.done()
        return loop.run_until_complete(done())
    if look == "wait(0.01)":
        return fut.wait(0.01)
    return getattr(fut, look)()


LOOKS = {"done": True, "result": b"", "exception": None, "wait(0.01)": b"", "done on the loop's thread": True}


@pytest.mark.parametrize("sent_on_by", ["an early look", "a read queued behind it"])
def test_a_look_past_the_deadline_needs_no_free_worker(held_workers, pty_ports, sent_on_by):
    # Before its deadline the read goes to the runtime, whose workers are all
    # held: its poll waits in their queue when it comes due.
    loop = asyncio.new_event_loop()
    seen, took = {}, {}
    ran = {look: [] for look in LOOKS}
    try:
        for look in LOOKS:
            port = pty_ports()

            async def start():
                reads = [port.read(10)]
                if sent_on_by == "a read queued behind it":
                    reads.append(port.read(10))
                return reads

            reads = loop.run_until_complete(start())
            reads[0].add_done_callback(lambda f, look=look: ran[look].append(threading.get_ident()))
            due = time.monotonic() + TIMEOUT
            if sent_on_by == "an early look":
                reads[0].done()
            time.sleep(max(0.0, due + 0.05 - time.monotonic()))
            began = time.monotonic()
            try:
                seen[look] = look_at(reads[0], look, loop)
            except Exception as e:  # noqa: BLE001 - what the look raised is the finding
                seen[look] = e
            took[look] = time.monotonic() - began
    finally:
        loop.close()
    assert seen == LOOKS
    # Not a timing figure: a look that waited for a worker takes the whole
    # time the callbacks hold them.
    assert max(took.values()) < 2.5, took
    # The callbacks wait for a worker, and then each runs once.
    assert ran == {look: [] for look in LOOKS}
    held_workers.set()
    end = time.monotonic() + 10
    while any(len(r) < 1 for r in ran.values()) and time.monotonic() < end:
        time.sleep(0.01)
    time.sleep(0.05)
    me = threading.get_ident()
    assert {look: len(r) for look, r in ran.items()} == {look: 1 for look in LOOKS}
    assert all(r[0] != me for r in ran.values())


def test_a_wait_that_ends_a_read_leaves_its_callbacks_to_a_worker():
    # The waiter may end the read itself (a poll queued for a worker is run
    # where it waits); the callback still runs on a worker, so one that takes
    # a lock the waiter holds while it waits only waits for the waiter.
    port = aio.Serial("loop://", timeout=5)
    lock = threading.Lock()
    ran = []
    done = threading.Semaphore(0)

    def callback(f):
        took = lock.acquire(timeout=5)
        ran.append((threading.get_ident(), took))
        if took:
            lock.release()
        done.release()

    try:
        for _ in range(100):
            fut = port.read(1)
            fut.add_done_callback(callback)
            with lock:
                port.write(b"x")
                assert fut.wait(10) == b"x"
            assert done.acquire(timeout=10), "the callback did not run"
    finally:
        port.close()
    me = threading.get_ident()
    assert len(ran) == 100
    assert [r for r in ran if r[0] == me or not r[1]] == []


CTRL_C_IN_A_WAIT = r"""
import os, signal, threading, time
import korvane.aio as aio

entered = threading.Semaphore(0)
release = threading.Event()
holders = []
for _ in range(2):
    p = aio.Serial("loop://", timeout=5)
    p.read(1).add_done_callback(lambda f: (entered.release(), release.wait(30)))
    p.write(b"x")
    holders.append(p)
    assert entered.acquire(timeout=10)

port = aio.Serial("loop://", timeout=5)
fut = port.read(1)
fut.add_done_callback(lambda f: time.sleep(1))
port.write(b"x")  # its poll waits in the held workers' queue
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    fut.wait(10)
    time.sleep(5)
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted")
release.set()
"""


def test_ctrl_c_during_a_wait_that_ends_a_read_reaches_the_waiter():
    got = subprocess.run([sys.executable, "-c", CTRL_C_IN_A_WAIT], capture_output=True, text=True, timeout=60)
    assert (got.returncode, got.stdout.strip()) == (0, "interrupted"), got.stderr


def test_a_read_handed_over_early_still_ends_on_its_loop_at_the_deadline(held_workers, pty_ports):
    # Looked at once from another thread before its deadline, the read goes
    # to the runtime, whose workers are held; the loop's own timer must still
    # end it, and every later look must know its deadline.
    port = pty_ports()
    early = threading.Event()

    async def main():
        fut = port.read(10)
        threading.Thread(target=lambda: (fut.done(), early.set())).start()
        assert await asyncio.to_thread(early.wait, 10)
        began = time.monotonic()
        return await asyncio.wait_for(fut, 10), time.monotonic() - began

    got, took = asyncio.run(main())
    assert got == b""
    # Not a timing figure: without the loop's timer it would end only once a
    # worker came free, when the test lets them go.
    assert took < 2.5, took
