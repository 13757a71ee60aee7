"""What the scanner keeps of the places values return to, by code object and instruction, gives the
states that working each place out again at every return gives."""

from __future__ import annotations

import pytest
from scan_helpers import scan, snapshot

from ovix_vantrel.engine.implementations.scanner.return_states import ReturnStates

SCRIPTS = {
    "intermediates of a rebinding": """\
        import pandas as pd
        frame = pd.DataFrame({"price": [1.0, 2.0, 3.0], "units": [1, 2, 3]})
        for step in range(3):
            frame = frame.assign(total=frame["price"] * frame["units"] + step)
        """,
    "tuple assignments in a loop": """\
        import pandas as pd
        frame = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]})
        for step in range(3):
            left, right = frame[["a"]] + step, frame["b"] * step
            first, (second, third) = frame.head(1), (frame.tail(1), frame.copy())
        """,
    "one function's return from several callers": """\
        import pandas as pd
        def scaled(data, by):
            return data * by
        frame = pd.DataFrame({"a": [1, 2, 3]})
        twice = scaled(frame, 2)
        thrice = scaled(frame, 3)
        both = [scaled(frame, k) for k in (4, 5)]
        for k in (6, 7):
            kept = scaled(frame, k)
        """,
    "a statement over several lines and attributes": """\
        import pandas as pd
        class Holder:
            pass
        holder = Holder()
        frame = pd.DataFrame({"a": [1, 2, 3]})
        for step in range(2):
            holder.table = (frame
                            .assign(b=step)
                            .rename(columns={"a": "c"}))
            total = (holder.table["c"]
                     + frame["a"])
        """,
    "a recursion returning at every level": """\
        import pandas as pd
        def walk(data, depth):
            if depth == 0:
                return data.copy()
            shifted = walk(data, depth - 1) + 1
            return shifted
        result = walk(pd.DataFrame({"a": [1, 2]}), 5)
        """,
}


@pytest.mark.parametrize("source", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_kept_return_sites_record_what_sites_worked_out_anew_record(scanner, monkeypatch, source):
    kept = scan(scanner, source)
    assert kept.scan_errors is None
    expected = snapshot(kept)

    worked_out = ReturnStates._return_site

    def anew(self, caller_frame):
        self._return_sites.clear()
        return worked_out(self, caller_frame)

    monkeypatch.setattr(ReturnStates, "_return_site", anew)
    fresh = scan(scanner, source)
    assert fresh.scan_errors is None
    assert snapshot(fresh) == expected
    assert len(expected) >= 2
