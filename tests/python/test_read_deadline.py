"""A read that ends at its deadline takes what the device holds at that
moment, whatever its last readiness report said. Pseudo-terminals stand in
for devices; the master end plays the device."""

import asyncio
import os
import select
import time
import tty

import pytest

import korvane.aio as aio

pytestmark = pytest.mark.timeout(60)

WATCH = "_korvane_loop_watch"


class WatchFdLoop(asyncio.SelectorEventLoop):
    """Remembers the descriptor of the package's watch on this loop."""

    watch_fd = None

    def add_reader(self, fd, callback, *args):
        if getattr(callback, "__name__", None) == WATCH:
            self.watch_fd = fd
        return super().add_reader(fd, callback, *args)


@pytest.fixture
def pty_port():
    master, slave = os.openpty()
    tty.setraw(master)
    ports = []

    def make(**settings):
        port = aio.Serial(os.ttyname(slave), **settings)
        ports.append(port)
        return port

    yield master, make
    for port in ports:
        port.close()
    os.close(master)
    os.close(slave)


def unwatch(watch_fd, fd):
    """Takes `fd` out of the watch's epoll instance behind its back: the
    watch goes on believing it is registered and never reports it, as when
    its look at the descriptor came just before the byte did."""
    ep = select.epoll.fromfd(os.dup(watch_fd))
    try:
        ep.unregister(fd)
    finally:
        ep.close()


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda p: p.read(1), b"x"),
        (lambda p: p.read(4), b"x"),
        (lambda p: p.read_until(b"!"), b"x"),
    ],
    ids=["read", "read-more", "read_until"],
)
def test_a_parked_read_ends_at_its_deadline_with_the_byte_its_watch_missed(pty_port, call, expected):
    master, make = pty_port
    port = make(timeout=0.3)

    async def main():
        loop = asyncio.get_running_loop()
        f = call(port)
        assert not f.done()
        assert loop.watch_fd is not None, "the read did not park on the loop's watch"
        unwatch(loop.watch_fd, port.fileno())
        os.write(master, b"x")
        deadline = time.monotonic() + 5
        while port.in_waiting == 0:
            assert time.monotonic() < deadline, "the byte never reached the device"
            await asyncio.sleep(0.005)
        assert not f.done()
        return await asyncio.wait_for(f, 5)

    loop = WatchFdLoop()
    try:
        assert loop.run_until_complete(main()) == expected
    finally:
        loop.close()
    assert port.in_waiting == 0
