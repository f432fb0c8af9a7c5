import pathlib
import threading
import time

import pytest

import korvane

_source = pathlib.Path(__file__).resolve().parents[2] / "python"
# The tests must exercise the built package, never the bare source tree.
assert not pathlib.Path(korvane.__file__).resolve().is_relative_to(_source), korvane.__file__


@pytest.fixture
def side_by_side():
    """Runs each case of {name: fn} on a thread of its own, so cases that wait
    out long margins wait together; returns {name: what fn returned or
    raised}."""

    def run(cases, bound=30):
        got = {}

        def one(name, fn):
            try:
                got[name] = fn()
            except BaseException as e:  # noqa: BLE001 - what a case raised is its finding
                got[name] = e

        threads = [threading.Thread(target=one, args=item) for item in cases.items()]
        for t in threads:
            t.start()
        end = time.monotonic() + bound
        for t in threads:
            t.join(max(0.0, end - time.monotonic()))
        assert not any(t.is_alive() for t in threads), "a case did not finish"
        return got

    return run
