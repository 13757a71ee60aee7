"""The native dispatcher gives a thread its line hook only while one of the user's frames runs."""

from __future__ import annotations

import sys
import threading

import pytest

from ovix_vantrel.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation, _native_trace

pytestmark = [
    pytest.mark.skipif(_native_trace is None, reason="needs the compiled core"),
    pytest.mark.skipif(sys.version_info >= (3, 12), reason="from 3.12 the line hook stays on every thread"),
]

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
