"""How long a Ctrl-C takes to interrupt the main thread's wait while
done-callbacks keep the workers busy. Prints figures; not a test.

A forked helper notes the time and sends SIGINT to this process; the figure
is from that moment until the wait raises KeyboardInterrupt. A signal that a
korvane thread takes instead leaves the wait to run out (WAIT s); for
signal.pause, which has no end, the main thread is sent one itself then.

    ctrl_c.py              every wait, N sends each
    ctrl_c.py --n 20
"""

import argparse
import os
import signal
import statistics
import struct
import threading
import time
import warnings

import korvane.aio

WAIT = 4.0
WAITS = {
    "threading.Event().wait": lambda: threading.Event().wait(WAIT),
    "time.sleep": lambda: time.sleep(WAIT),
    "signal.pause": signal.pause,
}


def keep_delivering(port, counted):
    """Each read's done-callback, on a worker, starts the next read and writes its byte."""
    def again(f):
        try:
            f.result()
        except Exception:
            return  # the port closed
        counted[0] += 1
        port.read(1).add_done_callback(again)
        port.write(b"c")

    port.read(1).add_done_callback(again)
    port.write(b"c")


def one_send(wait):
    """Seconds from the helper's kill to KeyboardInterrupt; None if none came."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        time.sleep(0.2)
        os.write(w, struct.pack("d", time.monotonic()))
        os.kill(os.getppid(), signal.SIGINT)
        os._exit(0)
    os.close(w)
    main = threading.get_ident()
    answered = threading.Event()
    late = threading.Timer(WAIT, lambda: answered.is_set() or signal.pthread_kill(main, signal.SIGINT))
    late.start()
    took = None
    try:
        wait()
    except KeyboardInterrupt:
        answered.set()
        took = time.monotonic()
    late.cancel()
    os.waitpid(pid, 0)
    with os.fdopen(r, "rb") as f:
        sent = struct.unpack("d", f.read())[0]
    return None if took is None else took - sent


def main():
    args = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    args.add_argument("--n", type=int, default=10, help="sends per wait")
    opts = args.parse_args()
    # The helper only sleeps, writes and signals: the warning about forking
    # with threads running does not apply.
    warnings.simplefilter("ignore", DeprecationWarning)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    port = korvane.aio.Serial("loop://", timeout=30)
    counted = [0]
    keep_delivering(port, counted)
    while counted[0] < 100:
        time.sleep(0.01)
    print(f"Ctrl-C from another process, callbacks running; {opts.n} sends a wait, waits of {WAIT:g} s")
    for name, wait in WAITS.items():
        before = counted[0]
        got = [one_send(wait) for _ in range(opts.n)]
        ms = sorted(1e3 * t for t in got if t is not None)
        late = sum(1 for t in ms if t >= 1e3)
        figure = f"median {statistics.median(ms):7.2f} ms  worst {ms[-1]:7.1f} ms" if ms else "no interrupt"
        print(f"  {name:24} {figure}  late (>1 s) {late}/{opts.n}  deliveries meanwhile {counted[0] - before}")
    port.close()


if __name__ == "__main__":
    main()
