"""What a traced call starts with: the values of captured types among its locals become states one
scope below the caller's, whatever plain values (numbers, texts, classes) come with them."""

from __future__ import annotations

import pytest
from scan_helpers import scan, scope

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

