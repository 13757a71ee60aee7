"""Pandas' checks of setting values on copies, in a scanned script: the frames the scan keeps do not
count as frames the script still holds."""

from __future__ import annotations

import warnings

import pandas as pd
import pytest
from scan_helpers import scan

MADE = "import pandas as pd\ndef made():\n    return pd.DataFrame({'a': [1.0, 2.0, 3.0], 'b': ['x', 'y', 'z']})\n"


@pytest.mark.parametrize("body, warned", [
    # A slice of a frame nobody holds any more.
    ("rows = made().query('a > 1')\nrows['c'] = rows['a'] * 2\n", []),
    # A column of a frame nobody holds any more, set through the series.
    ("column = made()['a']\ncolumn[0] = 9.0\n", []),
    # Slices of frames the script still holds: pandas warns, as it does alone.
    ("whole = made()\nrows = whole[whole['a'] > 1]\nrows['c'] = rows['a'] * 2\n", [6]),
    ("whole = made()\nkept = [whole]\ncolumn = whole['a']\ncolumn[0] = 9.0\n", [7]),
], ids=["slice-of-a-gone-frame", "column-of-a-gone-frame", "slice-of-a-held-frame", "column-of-a-held-frame"])
def test_a_scanned_script_is_warned_of_the_copies_it_is_warned_of_alone(scanner, body, warned):
    source = MADE + body
    alone_warned = _warned_lines(lambda: exec(compile(source, "alone", "exec"), {"__name__": "__main__"}))
    assert alone_warned == warned
    result = None

    def scanned():
        nonlocal result
        result = scan(scanner, source, scan_globals={"__name__": "__main__"})

    assert _warned_lines(scanned) == warned
    assert result.scan_errors is None


def test_a_script_that_raises_at_setting_on_a_copy_runs_to_its_end(scanner):
    source = MADE + ("pd.set_option('mode.chained_assignment', 'raise')\n"
                     "rows = made().query('a > 1')\nrows['c'] = rows['a'] * 2\n"
                     "column = made()['a']\ncolumn[0] = 9.0\nend = True\n")
    scan_globals = {"__name__": "__main__"}
    with pd.option_context("mode.chained_assignment", "warn"):
        result = scan(scanner, source, scan_globals=scan_globals)
    assert result.scan_errors is None and scan_globals["end"]


def _warned_lines(run) -> list[int]:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run()
    return [warning.lineno for warning in caught if issubclass(warning.category, pd.errors.SettingWithCopyWarning)]
