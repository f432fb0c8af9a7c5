"""An object of the package released while an exception is being raised
keeps that exception: the arguments of a call that failed are released
after the failure, so the deallocation runs with the caller's error set.

Each case runs in a child interpreter: on CPython's debug build a
deallocator that clears the error is a fatal error, which would end the
whole run."""

import asyncio
import os
import subprocess
import sys

import pytest

import korvane
import korvane.aio
from korvane.tools.list_ports import ListPortInfo

pytestmark = pytest.mark.timeout(120)


def _pty_port():
    master, slave = os.openpty()
    port = korvane.aio.Serial(os.ttyname(slave))
    os.close(slave)
    return master, port


def _serial():
    return [korvane.Serial("loop://")], None


def _aio_serial_with_a_read_pending():
    # Its dealloc closes the port, which ends the read.
    master, port = _pty_port()
    pending = port.read(1)
    box = [port]
    del port

    def check():
        with pytest.raises(korvane.PortNotOpenError):
            pending.wait(10)
        os.close(master)

    return box, check


def _pending_future():
    port = korvane.aio.Serial("loop://")
    box = [port.read(1)]

    def check():
        port.write(b"x")
        port.close()

    return box, check


def _failed_future_with_its_exception_made():
    f = korvane.aio.Serial().read(1)
    assert isinstance(f.exception(), korvane.PortNotOpenError)
    return [f], None


def _ready():
    done = korvane.aio.Serial("loop://").write(b"x")

    async def main():
        return [done.__await__()]

    return asyncio.run(main()), None


class _Ends(asyncio.Protocol):
    def __init__(self):
        self.lost = asyncio.get_running_loop().create_future()

    def connection_lost(self, exc):
        self.lost.set_result(exc)


def _transport_core_owning_its_port():
    async def main():
        loop = asyncio.get_running_loop()
        transport, protocol = await korvane.aio.create_serial_connection(loop, _Ends, "loop://")
        transport.close()
        await asyncio.wait_for(protocol.lost, 10)
        return transport

    transport = asyncio.run(main())
    box = [transport._core]
    del transport
    return box, None


def _deferred_owning_its_port():
    loop = asyncio.new_event_loop()
    box = [korvane.aio.connection_for_serial(loop, asyncio.Protocol, korvane.aio.Serial("loop://"))]
    loop.close()
    return box, None


def _list_port_info_with_an_attribute():
    info = ListPortInfo("/dev/ttyS9")
    info.note = ["noted"]
    return [info], None


def _loop_watch_outliving_its_loop():
    # The loop's reader callback for its watch, once the closed loop has let
    # go of it: its last reference is the one given to the failing call.
    master, port = _pty_port()
    loop = asyncio.new_event_loop()

    async def start():
        return port.read(1)

    pending = loop.run_until_complete(start())
    box = [key.data[0]._callback for key in loop._selector.get_map().values()
           if key.data[0] is not None and getattr(key.data[0]._callback, "__name__", "") == "_korvane_loop_watch"]
    assert len(box) == 1
    loop.close()

    def check():
        port.close()
        with pytest.raises(korvane.PortNotOpenError):
            pending.wait(10)
        os.close(master)

    return box, check


CASES = {
    "Serial": _serial,
    "aio.Serial with a read pending": _aio_serial_with_a_read_pending,
    "pending Future": _pending_future,
    "failed Future": _failed_future_with_its_exception_made,
    "Ready": _ready,
    "transport core": _transport_core_owning_its_port,
    "Deferred": _deferred_owning_its_port,
    "ListPortInfo": _list_port_info_with_an_attribute,
    "loop watch": _loop_watch_outliving_its_loop,
}


def run_case(name):
    """In the child: releases the case's object inside int(), which fails."""
    box, check = CASES[name]()
    assert sys.getrefcount(box[0]) == 2, "the box must hold the only reference"
    type_name = type(box[0]).__name__
    unraisable = []
    sys.unraisablehook = unraisable.append
    try:
        int(box.pop())
    except TypeError as e:
        assert str(e).endswith(f"{type_name}'"), e
    else:
        raise AssertionError("int() raised nothing")
    finally:
        sys.unraisablehook = sys.__unraisablehook__
    assert [(u.exc_type, u.err_msg) for u in unraisable] == []
    if check:
        check()
    print("ok")


@pytest.mark.parametrize("name", list(CASES))
def test_a_release_inside_a_failing_call_keeps_its_error(name):
    here = os.path.dirname(os.path.abspath(__file__))
    module = os.path.splitext(os.path.basename(__file__))[0]
    code = f"import sys; sys.path.insert(0, {here!r}); import {module}; {module}.run_case({name!r})"
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=100)
    assert (child.returncode, child.stdout) == (0, "ok\n"), child.stderr
