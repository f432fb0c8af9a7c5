"""Looks at reads past their deadline while done-callbacks hold both runtime
workers (user code may sleep there, or wait for a lock the looking thread
holds): each look ends the read itself, at once, with the clock's answer,
instead of waiting for a worker to be free. Pseudo-terminals stand in for
devices."""

import asyncio
import os
import threading
import time
import tty

import pytest

import korvane.aio as aio

pytestmark = pytest.mark.timeout(120)

TIMEOUT = 0.3


@pytest.fixture
def held_workers():
    """Holds both runtime workers in done-callbacks until the test ends."""
    entered = threading.Semaphore(0)
    release = threading.Event()
    ports = []
    for _ in range(2):
        port = aio.Serial("loop://", timeout=5)
        port.read(1).add_done_callback(lambda f: (entered.release(), release.wait(60)))
        port.write(b"x")
        ports.append(port)
        assert entered.acquire(timeout=10), "a worker was not held"
    yield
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
    try:
        for look in LOOKS:
            port = pty_ports()

            async def start():
                reads = [port.read(10)]
                if sent_on_by == "a read queued behind it":
                    reads.append(port.read(10))
                return reads

            reads = loop.run_until_complete(start())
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
