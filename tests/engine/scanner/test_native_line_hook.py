"""The native dispatcher gives a thread its line hook only while one of the user's frames runs,
and records what the reference dispatcher records where control crosses between user and library code."""

from __future__ import annotations

import sys
import threading

import pytest

from ovix_vantrel.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation, _native_trace

from scan_helpers import scan, snapshot

pytestmark = pytest.mark.skipif(_native_trace is None, reason="needs the compiled core")

SCRIPT = """\
import sys
import threading
from hook_probe import hooks_seen
def user_callback():
    return sys.gettrace()
seen = {"user": sys.gettrace()}
seen["library"], seen["library_calls_user"] = hooks_seen(user_callback)
seen["user_again"] = sys.gettrace()
def in_thread():
    seen["thread_user"] = sys.gettrace()
    seen["thread_library"], _ = hooks_seen()
worker = threading.Thread(target=in_thread)
worker.start()
worker.join()
"""


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="from 3.12 the line hook stays on every thread")
def test_line_hook_follows_the_frames_of_user_code(user_scripts, monkeypatch):
    monkeypatch.syspath_prepend(str(user_scripts))
    monkeypatch.delitem(sys.modules, "hook_probe", raising=False)
    tracer = TracerScannerImplementation(skip_module_paths={str(user_scripts / "hook_probe.py")})
    tracer.native_dispatch = True
    namespace: dict = {}
    result = tracer.scan(SCRIPT, scan_globals=namespace)
    assert result.scan_errors is None
    dispatcher = tracer._active_dispatcher
    assert namespace["seen"] == {
        "user": dispatcher,
        "library": None,
        "library_calls_user": dispatcher,
        "user_again": dispatcher,
        "thread_user": dispatcher,
        "thread_library": None,
    }
    assert sys.gettrace() is None and sys.getprofile() is None
    assert threading.gettrace() is None and threading.getprofile() is None


CROSSING_SCRIPT = """\
import pandas as pd
frame = pd.DataFrame({"g": [1, 1, 2], "v": [1.0, 2.0, 3.0]})
def summarise(group):
    doubled = group * 2
    return doubled.sum()
sums = frame.groupby("g")["v"].apply(summarise)
def rows(data):
    for _, row in data.iterrows():
        yield row.to_frame().T
stacked = pd.concat(rows(frame))
try:
    missing = frame["nope"]
except KeyError:
    fallback = frame.copy()
after = fallback.head(2)
ordered = sorted([frame, fallback], key=lambda table: len(table))
last = ordered[-1].tail(1)
"""


def test_native_and_reference_agree_where_control_crosses_into_and_out_of_libraries(shared_scanner):
    tracer = shared_scanner.tracer_scanner
    snapshots = {}
    try:
        for native in (True, False):
            tracer.native_dispatch = native
            result = scan(shared_scanner, CROSSING_SCRIPT)
            assert result.scan_errors is None
            snapshots[native] = snapshot(result)
    finally:
        tracer.native_dispatch = True
    assert snapshots[True] == snapshots[False]
    names = {name for entry in snapshots[True] for name in entry[1]}
    assert {"stacked", "fallback", "after", "last"} <= names
    # A value of one group's call of a callback is none.
    assert "doubled" not in names
