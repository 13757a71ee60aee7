"""The native dispatcher gives a thread its line hook only while one of the user's frames runs,
and records what the reference dispatcher records where control crosses between user and library code."""

from __future__ import annotations

import sys
import threading

import pytest

from ovix_vantrel.engine.entities.scanner import AgentStateFactory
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


PROBE_SCRIPT = """\
from hook_probe import hooks_seen
seen = hooks_seen()[0]
"""


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="from 3.12 the line hook stays on every thread")
def test_dispatchers_that_judge_one_code_object_apart_keep_their_own_answers(user_scripts, monkeypatch):
    # One imported function: library code to one tracer, the user's to the other. Each
    # dispatcher keeps what it knows of a code object where the code object can be found again:
    # the scans in turn must each hear their own dispatcher's answer, the first time and again.
    monkeypatch.syspath_prepend(str(user_scripts))
    monkeypatch.delitem(sys.modules, "hook_probe", raising=False)
    library = TracerScannerImplementation(skip_module_paths={str(user_scripts / "hook_probe.py")})
    user = TracerScannerImplementation(skip_module_paths=set())
    for tracer in (library, user):
        tracer.native_dispatch = True
    heard = []
    for tracer in (library, user, library, user, user, library):
        namespace: dict = {}
        assert tracer.scan(PROBE_SCRIPT, scan_globals=namespace).scan_errors is None
        heard.append((tracer is user, namespace["seen"] is tracer._active_dispatcher, namespace["seen"] is None))
    assert heard == [(is_user, is_user, not is_user) for is_user, _, _ in heard]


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


def _native_and_reference_snapshots(scanner, source: str) -> dict[bool, list]:
    """What the native dispatcher (True) and the reference Python tracer (False) record of `source`."""
    tracer = scanner.tracer_scanner
    snapshots = {}
    try:
        for native in (True, False):
            tracer.native_dispatch = native
            result = scan(scanner, source)
            assert result.scan_errors is None
            snapshots[native] = snapshot(result)
    finally:
        tracer.native_dispatch = True
    return snapshots


def test_native_and_reference_agree_where_control_crosses_into_and_out_of_libraries(shared_scanner):
    snapshots = _native_and_reference_snapshots(shared_scanner, CROSSING_SCRIPT)
    assert snapshots[True] == snapshots[False]
    names = {name for entry in snapshots[True] for name in entry[1]}
    assert {"stacked", "fallback", "after", "last"} <= names
    # A value of one group's call of a callback is none.
    assert "doubled" not in names


# Lines that bind or read only numbers, texts, lists and functions, beside lines that bind frames
# by assignment, by an attribute, through `global` and in a loop.
QUIET_LINES_SCRIPT = """\
import pandas as pd

class Holder:
    def __init__(self):
        self.data = pd.DataFrame({"a": [1, 2, 3]})

table = None

def count_up(level, scale):
    total = 0
    names = ["a", "b"]
    for step in range(3):
        total += step * scale
        names.append(str(step))
    held = Holder().data
    global table
    table = held.assign(b=total)
    if level == 0:
        return held
    found = count_up(level - 1, scale * 0.5)
    width = len(names) + level
    return found.assign(c=width)

result = count_up(3, 1.0)
label = "done"
rows = [len(label) for _ in range(2)]
summary = table.describe()
"""


def test_lines_that_touch_no_captured_value_skip_the_python_handler_and_record_the_same(shared_scanner,
                                                                                         monkeypatch):
    tracer = shared_scanner.tracer_scanner
    handled = {}
    trace_line = TracerScannerImplementation.trace_line

    def counted(self, frame, *look):
        handled[self.native_dispatch] = handled.get(self.native_dispatch, 0) + 1
        trace_line(self, frame, *look)

    monkeypatch.setattr(TracerScannerImplementation, "trace_line", counted)
    try:
        # As in a process that has loaded no agent library (other tests may have): with one, every
        # line a statement could read an agent on goes to the handler.
        with monkeypatch.context() as no_agent_library:
            no_agent_library.setattr(AgentStateFactory, "registered_types", classmethod(lambda cls: []))
            tracer._take_registered_types()
            snapshots = _native_and_reference_snapshots(shared_scanner, QUIET_LINES_SCRIPT)
    finally:
        tracer._take_registered_types()
    assert snapshots[True] == snapshots[False]
    assert {"held", "table", "found", "result", "summary"} <= {name for row in snapshots[True] for name in row[1]}
    assert handled[True] < handled[False] / 2


# Locals the line hook tests by type: some types answer from the tracer's kept verdict alone
# (arrays, fractions), others only through the instance (frames, objects with their own dict or
# their own `__class__`).
LOCALS_OF_MANY_KINDS = """
import numpy as np
import pandas as pd
from fractions import Fraction


class Settings:
    pass


class Disguised:
    @property
    def __class__(self):
        return pd.DataFrame


def build(level):
    values = np.arange(4.0) * level
    scaled = np.sort(values)
    ratio = Fraction(level, 3)
    settings = Settings()
    settings.fit = len
    disguised = Disguised()
    frame = pd.DataFrame({"a": scaled})
    total = float(scaled.sum()) + float(ratio)
    return frame, total


made = [build(level) for level in range(1, 3)]
result = build(5)
"""


def test_locals_judged_by_their_type_record_what_the_tracers_type_test_records(shared_scanner):
    snapshots = _native_and_reference_snapshots(shared_scanner, LOCALS_OF_MANY_KINDS)
    assert snapshots[True] == snapshots[False]
    assert {"scaled", "frame"} <= {name for row in snapshots[True] for name in row[1]}


# Frames whose line records the hook keys by the frame and its call: one function called again and
# again from a loop (its frame's address comes back with a new call count), lines whose names are
# every name (`globals()`), a generator resumed between the caller's lines, a recursion whose
# levels share the code and so each line's names.
RECORDS_SCRIPTS = {
    "calls from a loop": """\
import pandas as pd
def step(table, i):
    grown = table.assign(n=i)
    kept = grown.head(3)
    return kept
table = pd.DataFrame({"a": [1, 2, 3, 4]})
for i in range(4):
    table = step(table, i)
""",
    "every name": """\
import pandas as pd
def widen(table):
    scope = globals()
    wider = table.assign(b=1)
    return wider, len(scope)
base = pd.DataFrame({"a": [1, 2]})
wide, _ = widen(base)
again, _ = widen(wide)
""",
    "resumed generator": """\
import pandas as pd
def parts(table):
    for i in range(3):
        piece = table.assign(i=i)
        yield piece
source = pd.DataFrame({"a": [1, 2]})
gathered = []
for part in parts(source):
    shown = part.tail(1)
    gathered.append(shown)
joined = pd.concat(gathered)
""",
    "recursion": """\
import pandas as pd
def nest(table, level):
    grown = table.assign(level=level)
    if level == 0:
        return grown
    deeper = nest(grown, level - 1)
    return deeper.head(2)
result = nest(pd.DataFrame({"a": [1, 2, 3]}), 5)
""",
}


# Between two looks at a frame's locals the hook leaves out the copy of its fast locals into the
# locals dict where nothing changed: lines that rebind a local to another frame or to the same one,
# that delete and bind again, that bind in another order than the code lists its locals, that write
# into `locals()` by hand, and a function with a closure variable, whose cells the copy reads.
UNCHANGED_LOCALS_SCRIPTS = {
    "rebound": """\
import pandas as pd
def shift(table):
    moved = table.assign(b=1)
    same = moved
    moved = moved.head(1)
    same = moved
    return same
result = shift(pd.DataFrame({"a": [1, 2]}))
""",
    "deleted and bound again": """\
import pandas as pd
def redo(table):
    first = table.copy()
    del first
    first = table.tail(1)
    count = len(first)
    return first, count
result = redo(pd.DataFrame({"a": [1, 2]}))
""",
    "bound out of order": """\
import pandas as pd
def order(table, flag):
    if flag:
        later = table.head(1)
        earlier = table.tail(1)
    else:
        earlier = table.tail(1)
        later = table.head(1)
    both = pd.concat([earlier, later])
    return both
one = order(pd.DataFrame({"a": [1, 2]}), True)
two = order(pd.DataFrame({"a": [3, 4]}), False)
""",
    "written into locals()": """\
import pandas as pd
def written(table):
    mine = table.assign(c=1)
    locals()["mine"] = table
    other = mine.head(1)
    return other
result = written(pd.DataFrame({"a": [1, 2]}))
""",
    "closure": """\
import pandas as pd
def outer(table):
    held = table.assign(d=1)
    def grow():
        nonlocal held
        held = held.head(1)
    grow()
    after = held.tail(1)
    return after
result = outer(pd.DataFrame({"a": [1, 2, 3]}))
""",
}


REFERENCE_SCRIPTS = {**RECORDS_SCRIPTS, **UNCHANGED_LOCALS_SCRIPTS}


@pytest.mark.parametrize("source", REFERENCE_SCRIPTS.values(), ids=REFERENCE_SCRIPTS.keys())
def test_frames_called_again_and_locals_changed_or_left_between_looks_record_what_the_reference_records(
        shared_scanner, source):
    snapshots = _native_and_reference_snapshots(shared_scanner, source)
    assert snapshots[True] == snapshots[False]
    assert snapshots[True]


# Objects whose `__class__` says they are a frame, by a property (on their class or a base), by
# `__getattribute__`, beside one whose `__getattr__` cannot say so (`__class__` is always found)
# and a plain object: each is judged by what its `__class__` says, as the tracer's own test does.
# No instance dict, so that their type alone decides the tracer's kept verdict.
CLASS_CLAIMS = {
    "property": "class Claim:\n    __slots__ = ()\n    @property\n    def __class__(self):\n        return pd.DataFrame\n",
    "inherited property": ("class Base:\n    __slots__ = ()\n    @property\n    def __class__(self):\n        return pd.DataFrame\n"
                           "class Claim(Base):\n    __slots__ = ()\n"),
    "__getattribute__": ("class Claim:\n    __slots__ = ()\n    def __getattribute__(self, name):\n"
                         "        return pd.DataFrame if name == '__class__' else object.__getattribute__(self, name)\n"),
    "__getattr__": "class Claim:\n    __slots__ = ()\n    def __getattr__(self, name):\n        return pd.DataFrame\n",
    "plain": "class Claim:\n    __slots__ = ()\n",
}


@pytest.mark.parametrize("claim", CLASS_CLAIMS.values(), ids=CLASS_CLAIMS.keys())
def test_a_local_is_judged_by_what_its_class_attribute_says(shared_scanner, claim):
    source = ("import pandas as pd\n" + claim
              + "def make(level):\n    held = Claim()\n    table = pd.DataFrame({'a': [level]})\n"
              + "    kept = held\n    return table.assign(b=level)\n"
              + "first = make(1)\nsecond = make(2)\n")
    snapshots = _native_and_reference_snapshots(shared_scanner, source)
    assert snapshots[True] == snapshots[False]
