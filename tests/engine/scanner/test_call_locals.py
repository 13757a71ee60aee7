"""What a traced call starts with: the values of captured types among its locals become states one
scope below the caller's, whatever plain values (numbers, texts, classes) come with them."""

from __future__ import annotations

import pytest
from scan_helpers import scan, scope, snapshot

CALLS = {
    "numbers and texts alone": ("def f(level, shift, label):\n    return level", "f(3, 0.5, 'x')", set()),
    "a frame among plain values": ("def f(level, data, label):\n    return data", "f(3, frame, 'x')", {"data"}),
    "a class among plain values": ("def f(kind, level):\n    return level", "f(pd.DataFrame, 2)", set()),
    "containers of frames": ("def f(parts, level):\n    return level", "f([frame, frame], 1)", set()),
    "a method with plain values": (
        "class Holder:\n    def f(self, level, data=None):\n        return level",
        "Holder().f(1, data=frame)",
        {"data"},
    ),
    "defaults alone": ("def f(level=1, label=None, flag=True):\n    return level", "f()", set()),
}


@pytest.mark.parametrize("case", sorted(CALLS))
def test_a_call_records_exactly_its_captured_parameters(scanner, case):
    definition, call, expected = CALLS[case]
    source = f"import pandas as pd\n\nframe = pd.DataFrame({{'a': [1, 2]}})\n\n{definition}\n\n\nresult = {call}\n"
    result = scan(scanner, source)
    assert result.scan_errors is None
    inside = {name for state in result.values if len(scope(state)) > 1 for name in state.names}
    assert inside == expected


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
    tracer = shared_scanner.tracer_scanner
    previous = tracer.native_dispatch
    snapshots = {}
    try:
        for native in (True, False):
            tracer.native_dispatch = native
            result = scan(shared_scanner, LOCALS_OF_MANY_KINDS)
            assert result.scan_errors is None
            snapshots[native] = snapshot(result)
    finally:
        tracer.native_dispatch = previous
    assert snapshots[True] == snapshots[False]
    assert {"scaled", "frame"} <= {name for row in snapshots[True] for name in row[1]}
