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


# A done-callback added with no loop runs on a worker; the child it forks
# reports its mask and a new thread's, then must end by the signal its parent
# sends while it sleeps.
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


# Python code a worker runs takes signals as a Python thread's code does:
# every korvane thread has the mask of the thread that made the runtime, and
# what a done-callback starts (a thread, a process by subprocess's vfork or by
# posix_spawn, which run no at-fork handler) inherits that.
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
results["every korvane thread's mask"] = bool(workers) and all(blocked(f"self/task/{t}") == main_mask for t in workers)
print(json.dumps(results))
"""


def test_python_code_on_a_worker_takes_signals_as_a_python_threads_code():
    got = run(SIGNALS_IN_CALLBACK)
    assert got.returncode == 0, got.stderr
    assert json.loads(got.stdout) == {"the callback's mask": True, "a thread's mask": True, "subprocess": True,
                                      "posix_spawn": True, "every korvane thread's mask": True}


# Done-callbacks run on the workers without pause: each read's callback
# starts the next read and writes the byte that completes it.
ECHOING = r"""
import korvane.aio

port = korvane.aio.Serial("loop://", timeout=30)
echoes = [0]

def echo(f=None):
    try:
        f is None or f.result()
    except Exception:
        return  # the port closed
    echoes[0] += 1
    port.read(1).add_done_callback(echo)
    port.write(b"e")

echo()
"""

# A SIGINT that another process sends while the main thread waits, the
# workers busy with callbacks, interrupts that wait at once: a worker that
# took it instead would leave the wait to run out. Each send is rescued by a
# signal sent to the main thread itself after RESCUE s, so a stolen one shows
# as a late interrupt instead of a hang.
CTRL_C = ECHOING + r"""
import json, os, signal, subprocess, sys, threading, time

signal.signal(signal.SIGINT, signal.default_int_handler)
waits = {
    "Event().wait": lambda: threading.Event().wait(20),
    "time.sleep": lambda: time.sleep(20),
    "signal.pause": signal.pause,
}
wait, sends, rescue_after = waits[sys.argv[1]], int(sys.argv[2]), float(sys.argv[3])
held = sys.argv[4] == "held"
if held:
    # Both workers sit in callbacks (Python code, waiting) all along.
    entered = threading.Semaphore(0)
    release = threading.Event()
    holders = [korvane.aio.Serial("loop://", timeout=5) for _ in range(2)]
    for holder in holders:
        holder.read(1).add_done_callback(lambda f: (entered.release(), release.wait(120)))
        holder.write(b"h")
        assert entered.acquire(timeout=10), "a worker was not held"
else:
    while echoes[0] < 100:
        time.sleep(0.01)
main = threading.main_thread().ident
taken = []
for _ in range(sends):
    answered = threading.Event()
    rescue = threading.Timer(rescue_after, lambda: answered.is_set() or signal.pthread_kill(main, signal.SIGINT))
    start = time.monotonic()
    sender = subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
    rescue.start()
    try:
        wait()
    except KeyboardInterrupt:
        answered.set()
        taken.append(time.monotonic() - start)
    rescue.cancel()
    sender.wait()
    if not answered.is_set() or taken[-1] >= rescue_after:
        break
before = echoes[0]
time.sleep(0.1)
print(json.dumps({"taken": taken, "echoing": held or echoes[0] > before}))
if held:
    release.set()
port.close()
"""

SENDS = 5
RESCUE = 8.0


@pytest.mark.parametrize("workers", ["delivering", "held"])
@pytest.mark.parametrize("wait", ["Event().wait", "time.sleep", "signal.pause"])
def test_a_sigint_from_another_process_interrupts_the_main_threads_wait_while_callbacks_run(wait, workers):
    got = run(CTRL_C, wait, SENDS, RESCUE, workers, timeout=SENDS * RESCUE + 60)
    assert got.returncode == 0, got.stderr
    out = json.loads(got.stdout)
    # Sent 0.3 s after the start; a loose bound, well under the rescue.
    assert len(out["taken"]) == SENDS and max(out["taken"]) < RESCUE / 2, out
    assert out["echoing"], "the callbacks stopped"


# A signal the maker blocked before its first port operation is never taken
# by a korvane thread: sigtimedwait in the main thread gets each one, and its
# handler never runs. Sent before the wait begins, since the wait itself
# unblocks the signal for the main thread, which the kernel then prefers.
SIGTIMEDWAIT = r"""
import json, os, signal, subprocess, sys, time

ran = []
signal.signal(signal.SIGUSR1, lambda *_: ran.append(1))
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
""" + ECHOING + r"""
while echoes[0] < 100:
    time.sleep(0.01)
got = []
for _ in range(int(sys.argv[1])):
    subprocess.run(["kill", "-USR1", str(os.getpid())], check=True)
    time.sleep(0.05)
    info = signal.sigtimedwait({signal.SIGUSR1}, 5)
    got.append(info is not None and info.si_signo == signal.SIGUSR1)
print(json.dumps({"got": got, "handler ran": len(ran)}))
port.close()
"""


def test_a_signal_the_maker_blocked_is_left_to_its_sigtimedwait():
    got = run(SIGTIMEDWAIT, SENDS)
    assert got.returncode == 0, got.stderr
    assert json.loads(got.stdout) == {"got": [True] * SENDS, "handler ran": 0}


# Korvane's threads take signals as any thread does, and CPython's handlers
# do not restart system calls: every call on those threads must take EINTR
# in stride. A 1 ms SIGALRM timer and SIGUSR1 and SIGCHLD from another process
# while ports over a pty (its master end plays the device) and over loop://
# write, read with timeouts, flush, send breaks and close and open again,
# callbacks echoing on the workers meanwhile: no error, every byte once,
# every timeout within its bounds.
STORM = ECHOING + r"""
import json, os, signal, subprocess, sys, time
import korvane

caught = {signal.SIGALRM: 0, signal.SIGUSR1: 0, signal.SIGCHLD: 0}
def count(signum, frame):
    caught[signum] += 1
for s in caught:
    signal.signal(s, count)

def exactly(n, read):
    got = b""
    end = time.monotonic() + 10
    while len(got) < n and time.monotonic() < end:
        got += read(n - len(got))
    return got

def timed(call, *args):
    start = time.monotonic()
    out = call(*args)
    return out, time.monotonic() - start

master, slave = os.openpty()
pty = korvane.Serial(os.ttyname(slave), 115200, timeout=2)
loop = korvane.Serial("loop://", timeout=2)
signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
sender = subprocess.Popen(["sh", "-c", f"while kill -USR1 {os.getpid()} && kill -CHLD {os.getpid()}; do sleep 0.002; done"])
faults = []
rounds = 0
end = time.monotonic() + float(sys.argv[1])
try:
    while time.monotonic() < end:
        rounds += 1
        data = os.urandom(3000 + rounds % 1000)
        if pty.write(data) != len(data) or exactly(len(data), lambda n: os.read(master, n)) != data:
            faults.append("pty write")
        rest = data
        while rest:
            rest = rest[os.write(master, rest):]
        if exactly(len(data), pty.read) != data:
            faults.append("pty read")
        if loop.write(data) != len(data) or exactly(len(data), loop.read) != data:
            faults.append("loop echo")
        for quiet in (pty, loop):
            quiet.timeout = 0.1
            got, took = timed(quiet.read, 1)
            quiet.timeout = 2
            if got or not 0.1 <= took < 3:
                faults.append(f"timed read {got!r} {took:.3f}")
        pty.flush()
        loop.flush()
        for _ in range(5):
            _, took = timed(pty.send_break, 0.02)
            if not 0.02 <= took < 3:
                faults.append(f"break {took:.3f}")
        if rounds % 4 == 0:
            pty.close()
            pty.open()
finally:
    signal.setitimer(signal.ITIMER_REAL, 0, 0)
    sender.kill()
    sender.wait()
print(json.dumps({"faults": faults[:10], "rounds": rounds, "echoed": echoes[0],
                  "caught": {signal.Signals(s).name: n > 0 for s, n in caught.items()}}))
pty.close()
loop.close()
port.close()
"""


def test_signals_on_every_thread_lose_no_byte_and_bend_no_timeout():
    got = run(STORM, 3)
    assert got.returncode == 0, got.stderr
    out = json.loads(got.stdout)
    assert out["faults"] == [] and out["rounds"] > 1 and out["echoed"] > 100, out
    assert out["caught"] == {"SIGALRM": True, "SIGUSR1": True, "SIGCHLD": True}, out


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
