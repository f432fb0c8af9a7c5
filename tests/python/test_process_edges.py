"""The edges of the process: a fork made on a runtime thread, sub-interpreters,
and atexit passes, each in a fresh interpreter."""

import json
import os
import re
import signal
import subprocess
import sys
import textwrap

import pytest


def run(code, *args, timeout=60):
    return subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", textwrap.dedent(code),
                           *map(str, args)], capture_output=True, text=True, timeout=timeout)


# A done-callback added with no loop runs on a worker, whose asynchronous
# signals are blocked; the child it forks reports its mask and a new thread's,
# then must end by the signal its parent sends while it sleeps.
FORK_IN_CALLBACK = r"""
import os, signal, sys, threading, time
import korvane.aio

def blocked():
    with open("/proc/thread-self/status") as f:
        return next(line.split()[1] for line in f if line.startswith("SigBlk:"))

# Ignored when started in the background, which would hide what is tested.
signal.signal(signal.SIGINT, signal.default_int_handler)
main_mask = blocked()
r, w = os.pipe()
forked = []
ran = threading.Event()

def fork_here(f):
    pid = os.fork()
    if pid:
        forked.append(pid)
        ran.set()
        return
    os.close(r)
    seen = []
    t = threading.Thread(target=lambda: seen.append(blocked()))
    t.start()
    t.join()
    # Reported inside the try: the parent signals once it has read this.
    try:
        os.write(w, f"{blocked()} {seen[0]}\n".encode())
        time.sleep(30)
    except KeyboardInterrupt:
        os._exit(7)
    os._exit(0)

port = korvane.aio.Serial("loop://", timeout=5)
f = port.read(2)
f.add_done_callback(fork_here)
port.write(b"ab").wait(5)
assert ran.wait(10), "the callback did not run"
os.close(w)
child = forked[0]
with os.fdopen(r) as report:
    child_mask, thread_mask = report.readline().split()
# Sent again each second: a signal that lands before the child's sleep has
# begun is taken only at its next check, which the sleep may not make.
deadline = time.monotonic() + 10
sent = 0
while (ended := os.waitpid(child, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
    if time.monotonic() >= sent + 1:
        os.kill(child, getattr(signal, sys.argv[1]))
        sent = time.monotonic()
    time.sleep(0.01)
if ended[0] == 0:
    os.kill(child, signal.SIGKILL)
    os.waitpid(child, 0)
    how = "still running"
elif os.WIFSIGNALED(ended[1]):
    how = f"signal {os.WTERMSIG(ended[1])}"
else:
    how = f"exit {os.WEXITSTATUS(ended[1])}"
print(main_mask == child_mask, main_mask == thread_mask, how)
"""


@pytest.mark.parametrize("sig, ends", [("SIGTERM", f"signal {int(signal.SIGTERM)}"), ("SIGINT", "exit 7")])
def test_a_child_forked_in_a_workers_callback_takes_signals_as_a_python_threads_child(sig, ends):
    got = run(FORK_IN_CALLBACK, sig)
    assert (got.returncode, got.stdout.split()) == (0, ["True", "True", *ends.split()]), got.stderr


# Python code a worker runs takes signals as a Python thread's code does: a
# done-callback runs with the mask of the thread that made the runtime, and
# what it starts (a thread, a process by subprocess's vfork or by
# posix_spawn, which run no at-fork handler) inherits that. The workers' own
# waits keep every asynchronous signal blocked.
SIGNALS_IN_CALLBACK = r"""
import json, os, signal, subprocess, threading, time
import korvane.aio

def blocked(where="thread-self"):
    with open(f"/proc/{where}/status") as f:
        return next(line.split()[1] for line in f if line.startswith("SigBlk:"))

def thread_mask():
    seen = []
    t = threading.Thread(target=lambda: seen.append(blocked()))
    t.start()
    t.join()
    return seen[0]

def ends_by_sigterm(pid):
    time.sleep(0.05)
    os.kill(pid, signal.SIGTERM)
    end = time.monotonic() + 10
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return False

main_mask = blocked()
checks = {
    "the callback's mask": lambda: blocked() == main_mask,
    "a thread's mask": lambda: thread_mask() == main_mask,
    "subprocess": lambda: ends_by_sigterm(subprocess.Popen(["sleep", "30"]).pid),
    "posix_spawn": lambda: ends_by_sigterm(os.posix_spawn("/bin/sleep", ["sleep", "30"], os.environ)),
}
results = {}
ran = threading.Event()

def callback(f):
    for name, check in checks.items():
        try:
            results[name] = check()
        except Exception as e:
            results[name] = repr(e)
    ran.set()

port = korvane.aio.Serial("loop://", timeout=5)
port.read(1).add_done_callback(callback)
port.write(b"x")
assert ran.wait(60), "the callback did not finish"
time.sleep(0.1)
workers = [t for t in os.listdir("/proc/self/task")
           if open(f"/proc/self/task/{t}/comm").read().strip() == "korvane"]
sigint = 1 << (signal.SIGINT - 1)
results["the workers' waits"] = bool(workers) and all(int(blocked(f"self/task/{t}"), 16) & sigint for t in workers)
print(json.dumps(results))
"""


def test_python_code_on_a_worker_takes_signals_as_a_python_threads_code():
    got = run(SIGNALS_IN_CALLBACK)
    assert got.returncode == 0, got.stderr
    assert json.loads(got.stdout) == {"the callback's mask": True, "a thread's mask": True, "subprocess": True,
                                      "posix_spawn": True, "the workers' waits": True}


# The runtime, the types and the exit gate are one per process, whatever a
# sub-interpreter's configuration says about checking the module's slots; the
# main interpreter goes on delivering and exits cleanly.
SUBINTERPRETER = r"""
import sys, threading, _interpreters

def main_reads():
    import korvane.aio
    port = korvane.aio.Serial("loop://", timeout=5)
    ran = threading.Event()
    port.read(2).add_done_callback(lambda f: ran.set())
    port.write(b"ab")
    assert ran.wait(10), "no delivery in the main interpreter"

config, order = sys.argv[1:]
if order == "main first":
    main_reads()
interp = _interpreters.create(_interpreters.new_config(config))
try:
    failed = _interpreters.exec(interp, "import korvane")
finally:
    _interpreters.destroy(interp)
print(failed.type.__name__ if failed else "imported")
print(failed.msg if failed else "")
main_reads()
"""


@pytest.mark.parametrize("order", ["main first", "sub first"])
@pytest.mark.parametrize("config", ["isolated", "legacy"])
def test_a_subinterpreter_is_refused_and_the_main_one_goes_on(config, order):
    got = run(SUBINTERPRETER, config, order)
    assert got.returncode == 0, got.stderr
    kind, message = got.stdout.splitlines()
    # Said by the module, or by the interpreter where it checks the slot.
    assert kind == "ImportError" and re.search("sub-?interpreter", message), got.stdout


# Deliveries a worker makes: an awaited read, a done-callback and a transport's
# data, each over a pty whose device end writes a moment later.
DELIVERIES = r"""
import asyncio, atexit, os, sys, threading

def deliveries():
    import korvane.aio as aio
    master, slave = os.openpty()
    threading.Timer(0.1, os.write, (master, b"abcd")).start()
    name = os.ttyname(slave)
    if sys.argv[1] == "done-callback":
        port = aio.Serial(name, timeout=5)
        got = []
        ran = threading.Event()
        port.read(4).add_done_callback(lambda f: (got.append(f.result()), ran.set()))
        print(ran.wait(10) and got[0])
    elif sys.argv[1] == "await":
        port = aio.Serial(name, timeout=5)
        async def main():
            return await asyncio.wait_for(port.read(4), 10)
        print(asyncio.run(main()))
    else:
        async def main():
            loop = asyncio.get_running_loop()
            got = loop.create_future()
            class Proto(asyncio.Protocol):
                def data_received(self, data):
                    if not got.done():
                        got.set_result(data)
            transport, _ = await aio.create_serial_connection(loop, Proto, name)
            try:
                return await asyncio.wait_for(got, 10)
            finally:
                transport.close()
        print(asyncio.run(main()))

when = sys.argv[2]
if when == "handler registered before the import":
    atexit.register(deliveries)
    import korvane
else:
    import korvane
    atexit._run_exitfuncs()
    if when == "after a pass the program survives":
        deliveries()
    elif when == "handler registered after that pass":
        atexit.register(deliveries)
    else:
        atexit._run_exitfuncs()
        deliveries()
"""


@pytest.mark.parametrize("when", ["handler registered before the import", "after a pass the program survives",
                                  "handler registered after that pass", "after two passes"])
@pytest.mark.parametrize("variant", ["await", "transport", "done-callback"])
def test_deliveries_go_on_until_finalization(variant, when):
    got = run(DELIVERIES, variant, when)
    assert (got.returncode, got.stdout.strip()) == (0, "b'abcd'"), got.stderr


# The exit gate closes at the real exit alone, however atexit's passes run
# around it: at the end, a done-callback under way on a worker still
# finishes, and deliveries go on after every pass the program survives.
EXIT_GATE = r"""
import atexit, sys, threading, time, _thread

case = sys.argv[1]
if case in ("a handler's pass at the exit", "a handler's clear at the exit"):
    again = []

    def handler():
        if not again:
            again.append(1)
            atexit._run_exitfuncs() if case.endswith("pass at the exit") else atexit._clear()
    atexit.register(handler)

import korvane.aio

if case == "a pass with no Python frame":
    ran = threading.Event()
    atexit.register(ran.set)
    _thread.start_new_thread(atexit._run_exitfuncs, ())
    assert ran.wait(10)
elif case == "two passes on a thread":
    # The second pass empties the list after the hook that the first one
    # left pending has been registered again.
    woken = threading.Event()

    def while_registered_again():
        woken.set()
        end = time.monotonic() + 5
        while atexit._ncallbacks() < 2 and time.monotonic() < end:
            time.sleep(0.005)

    def passes():
        atexit._run_exitfuncs()
        atexit.register(while_registered_again)
        atexit._run_exitfuncs()
    t = threading.Thread(target=passes)
    t.start()
    woken.wait(10)  # blocked meanwhile: nothing pending runs here
    t.join(10)
for _ in range(20):
    time.sleep(0.01)  # what a pass left pending runs here
print("hooks", atexit._ncallbacks())

port = korvane.aio.Serial("loop://", timeout=5)
started = threading.Event()

def slow(f):
    started.set()
    time.sleep(0.5)
    print("finished", flush=True)

port.read(1).add_done_callback(slow)
port.write(b"x")
print("delivered" if started.wait(5) else "lost", flush=True)
"""


@pytest.mark.parametrize("case, hooks", [
    ("a handler's pass at the exit", 2),
    ("a handler's clear at the exit", 2),
    ("a pass with no Python frame", 1),
    ("two passes on a thread", 1),
])
def test_the_exit_gate_closes_at_the_real_exit_alone(case, hooks):
    got = run(EXIT_GATE, case)
    # "delivered" and "finished" come from two threads, in either order.
    words = got.stdout.split()
    assert (got.returncode, words[:2], sorted(words[2:])) == (0, ["hooks", str(hooks)], ["delivered", "finished"]), \
        got.stderr


# A done-callback under way when the exit comes, however it comes, finishes
# before finalization, and no delivery runs once finalization has begun. A
# second stream keeps the workers delivering through the exit.
EXIT_WAYS = r"""
import atexit, os, signal, sys, threading, time, _thread

way = sys.argv[1]
signal.signal(signal.SIGINT, signal.default_int_handler)

def say(text):
    os.write(1, f"{text}\n".encode())

def under_way_at_exit():
    import korvane.aio
    port = korvane.aio.Serial("loop://", timeout=5)
    stream = korvane.aio.Serial("loop://", timeout=5)
    started = threading.Event()

    def slow(f):
        started.set()
        time.sleep(1)
        say("finished while finalizing" if sys.is_finalizing() else "finished")

    def again(f):
        if sys.is_finalizing():
            say("a delivery while finalizing")
        stream.read(1).add_done_callback(again)
        stream.write(b"y")

    stream.read(1).add_done_callback(again)
    stream.write(b"y")
    port.read(1).add_done_callback(slow)
    port.write(b"x")
    if not started.wait(10):
        say("lost")

def import_on_a_thread(ends):
    imported = threading.Event()

    def body():
        import korvane.aio
        imported.set()
        if not ends:
            time.sleep(60)
    t = threading.Thread(target=body, daemon=True)
    t.start()
    imported.wait(10)
    if ends:
        t.join()

def executor(busy_for):
    import korvane
    from concurrent.futures import ThreadPoolExecutor
    pool = ThreadPoolExecutor(1)
    pool.submit(time.sleep, busy_for)
    return pool

if way == "sys.exit":
    under_way_at_exit()
    sys.exit(3)
elif way == "an uncaught exception":
    under_way_at_exit()
    raise RuntimeError("the end")
elif way == "a SIGTERM handler that calls sys.exit":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(5))
    under_way_at_exit()
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(30)
elif way == "os._exit":
    under_way_at_exit()
    os._exit(4)
elif way == "the end of asyncio.run":
    import asyncio

    async def main():
        import korvane.aio
        port = korvane.aio.Serial("loop://", timeout=5)
        port.write(b"a")
        assert await port.read(1) == b"a"
        await asyncio.to_thread(under_way_at_exit)  # off the loop: its callback runs on a worker
    asyncio.run(main())
elif way == "an executor's join":
    executor(0.3)
    under_way_at_exit()
elif way == "Ctrl-C during an executor's join":
    executor(3)  # on 3.13 a join takes the signal only once it is over
    joining = threading.Event()

    def interrupt():
        joining.wait()
        time.sleep(0.2)
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    threading._register_atexit(joining.set)  # runs before the executor's
    under_way_at_exit()
elif way == "a threading atexit function that raises":
    import korvane
    threading._register_atexit(lambda: 1 / 0)
    under_way_at_exit()
elif way == "imported first in an atexit handler":
    atexit.register(under_way_at_exit)
elif way == "imported first on a thread that lives on":
    import_on_a_thread(ends=False)
    under_way_at_exit()
elif way == "imported first on a thread that has ended":
    import_on_a_thread(ends=True)
    under_way_at_exit()
elif way == "a thread doing I/O after main returns":
    import korvane

    def io_after_main():
        threading.main_thread().join()  # returns once the exit has begun
        port = korvane.Serial("loop://", timeout=5)
        port.write(b"io")
        if port.read(2) != b"io":
            say("lost")
        under_way_at_exit()
    threading.Thread(target=io_after_main).start()
elif way == "a handler that raises":
    atexit.register(lambda: 1 / 0)
    import korvane
    atexit._run_exitfuncs()
    under_way_at_exit()
elif way == "a nested pass":
    import korvane
    nested = []

    def handler():
        if not nested:
            nested.append(1)
            atexit._run_exitfuncs()
    atexit.register(handler)
    atexit._run_exitfuncs()
    under_way_at_exit()
else:
    import korvane
    if way == "a pass on the main thread":
        atexit._run_exitfuncs()
    elif way == "atexit._clear()":
        atexit._clear()
    elif way == "a pass on another thread":
        t = threading.Thread(target=atexit._run_exitfuncs)
        t.start()
        t.join()
    elif way == "a pass with no Python frame":
        ran = threading.Event()
        atexit.register(ran.set)
        _thread.start_new_thread(atexit._run_exitfuncs, ())
        ran.wait(10)
    elif way == "two passes at once":
        both = threading.Barrier(2)
        ts = [threading.Thread(target=lambda: (both.wait(), atexit._run_exitfuncs())) for _ in range(2)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
    else:
        assert way == "return from main", way
    for _ in range(20):
        time.sleep(0.01)  # what a pass left pending runs here
    under_way_at_exit()
"""


# Each way out and the exit code it ends with (tools/exit_stress.py --ways runs them too).
EXIT_ROWS = [
    ("return from main", 0),
    ("sys.exit", 3),
    ("an uncaught exception", 1),
    ("a SIGTERM handler that calls sys.exit", 5),
    ("os._exit", 4),
    ("the end of asyncio.run", 0),
    ("an executor's join", 0),
    ("Ctrl-C during an executor's join", 0),
    ("a threading atexit function that raises", 0),
    ("imported first in an atexit handler", 0),
    ("imported first on a thread that lives on", 0),
    ("imported first on a thread that has ended", 0),
    ("a thread doing I/O after main returns", 0),
    ("a pass on the main thread", 0),
    ("a pass on another thread", 0),
    ("a pass with no Python frame", 0),
    ("two passes at once", 0),
    ("atexit._clear()", 0),
    ("a nested pass", 0),
    ("a handler that raises", 0),
]


def exit_outcome(way, code, got):
    """What a run of EXIT_WAYS came to: "ok", or what went wrong."""
    if "Fatal Python error" in got.stderr:
        return "fatal"
    if got.returncode != code:
        return f"exit {got.returncode}"
    # os._exit ends the process at once: its code, and no hang, is all.
    lines = got.stdout.split("\n")[:-1]
    if lines == ([] if way == "os._exit" else ["finished"]):
        return "ok"
    return "cut off" if not lines else " / ".join(lines)


@pytest.mark.parametrize("way, code", EXIT_ROWS)
def test_a_callback_under_way_at_the_exit_finishes_however_the_exit_goes(way, code):
    got = run(EXIT_WAYS, way)
    assert exit_outcome(way, code, got) == "ok", got.stderr
