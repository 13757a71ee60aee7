from __future__ import annotations

import pytest

from ovix_vantrel.engine.utils import apply_code_fix, verify_code
from ovix_vantrel.engine.utils.code_utils import CodeFixRegion, apply_multiline_code_fix


def region(start_line, start_column, end_line, end_column, code="x"):
    return CodeFixRegion(code, start_line, start_column, end_line, end_column)


@pytest.mark.parametrize(
    ("source", "fix", "coordinates", "expected"),
    [
        ("x = foo(a)\n", "bar(a)", (1, 4, 1, 10), "x = bar(a)\n"),
        # Indentation in front of the region is repeated on every fix line.
        ("def f():\n    df = load()\n    return df\n", "df = load()\ndf = df.dropna()", (2, 4, 2, 15),
         "def f():\n    df = load()\n    df = df.dropna()\n    return df\n"),
        # So is code in front of the region.
        ("y = old()\n", "a(\n)", (1, 4, 1, 9), "y = a(\ny = )\n"),
        ("a\r\nb = f(x)\r\nc\r\n", "g(x)", (2, 4, 2, 8), "a\r\nb = g(x)\r\nc\r\n"),
        ("last = f(x)", "g(x)", (1, 7, 1, 11), "last = g(x)"),
        # A column past the end of its line is clamped.
        ("x = 1\ny = 2\n", "x = 3", (1, 0, 1, 99), "x = 3y = 2\n"),
        # An empty fix removes the region and leaves one line.
        ("keep\ndrop = this\nkeep\n", "", (2, 0, 2, 11), "keep\n\nkeep\n"),
    ],
)
def test_apply_code_fix(source, fix, coordinates, expected):
    assert apply_code_fix(source, fix, *coordinates) == expected


@pytest.mark.parametrize("coordinates", [(3, 0, 3, 1), (1, 0, 4, 0), (0, 0, 1, 1)])
def test_apply_code_fix_refuses_lines_outside_the_text(coordinates):
    with pytest.raises(IndexError, match="Line numbers out of bounds"):
        apply_code_fix("a\nb\n", "z", *coordinates)


SCRIPT = "import pandas as pd\ndf = pd.read_csv(p)\nx = 1\nclean = df.dropna()\n"


@pytest.mark.parametrize(
    ("fixes", "regions", "expected"),
    [
        ({}, {}, SCRIPT),
        # The first fix grows a one-line region into three lines: the later region moves down by two.
        (
            {1: "pd.read_csv(p)\ndf = df.fillna(0)\ndf = df[df.a > 0]", 2: "df.drop_duplicates()"},
            {1: region(2, 5, 2, 19), 2: region(4, 8, 4, 19)},
            "import pandas as pd\ndf = pd.read_csv(p)\ndf = df.fillna(0)\ndf = df[df.a > 0]\nx = 1\n"
            "clean = df.drop_duplicates()\n",
        ),
        # Fixes are applied in source order whatever the order of the maps.
        (
            {2: "df.drop_duplicates()", 1: "pd.read_csv(q)"},
            {2: region(4, 8, 4, 19), 1: region(2, 5, 2, 19)},
            "import pandas as pd\ndf = pd.read_csv(q)\nx = 1\nclean = df.drop_duplicates()\n",
        ),
        # Code before the region goes in front of the first fix line only.
        (
            {1: "(pd.read_csv(p)\n    .dropna())"},
            {1: region(2, 5, 2, 19)},
            "import pandas as pd\ndf = (pd.read_csv(p)\n    .dropna())\nx = 1\nclean = df.dropna()\n",
        ),
        # A fix ending in a line break with a non-empty suffix: the text gains a line,
        # and the later region must still be found.
        (
            {1: "pd.read_csv\n", 2: "df.drop_duplicates()"},
            {1: region(2, 5, 2, 16), 2: region(4, 8, 4, 19)},
            "import pandas as pd\ndf = pd.read_csv\n(p)\nx = 1\nclean = df.drop_duplicates()\n",
        ),
        # An empty fix removes the region; prefix and suffix meet, later regions move up.
        (
            {1: "", 2: "df.drop_duplicates()"},
            {1: region(1, 0, 2, 19), 2: region(4, 8, 4, 19)},
            "\nx = 1\nclean = df.drop_duplicates()\n",
        ),
        # Of two datasets with equal regions only the one listed later keeps its fix.
        (
            {1: "first()", 2: "second()"},
            {1: region(3, 4, 3, 5), 2: region(3, 4, 3, 5)},
            "import pandas as pd\ndf = pd.read_csv(p)\nx = second()\nclean = df.dropna()\n",
        ),
        # Two regions on one line: the left one's fix changes the width of the line, and
        # the right one must still replace exactly its own text.
        (
            {1: "first_value", 2: "2"},
            {1: region(3, 0, 3, 1), 2: region(3, 4, 3, 5)},
            "import pandas as pd\ndf = pd.read_csv(p)\nfirst_value = 2\nclean = df.dropna()\n",
        ),
        # The same with the left fix growing into several lines.
        (
            {1: "pd.read_csv(\n    p)", 2: "q"},
            {1: region(2, 5, 2, 19), 2: region(2, 0, 2, 2)},
            "import pandas as pd\nq = pd.read_csv(\n    p)\nx = 1\nclean = df.dropna()\n",
        ),
        # Fixes without a region are dropped; regions without a fix are ignored.
        ({1: "zzz", 9: "y"}, {8: region(3, 0, 3, 1), 9: region(3, 0, 3, 1)}, SCRIPT.replace("x = 1", "y = 1")),
    ],
)
def test_apply_multiline_code_fix(fixes, regions, expected):
    assert apply_multiline_code_fix(SCRIPT, fixes, regions) == expected


@pytest.mark.parametrize(
    ("source", "regions", "message"),
    [
        (SCRIPT, {1: region(0, 0, 1, 3)}, "Line numbers out of bounds: 0-1"),
        (SCRIPT, {1: region(41, 0, 43, 1)}, "Line numbers out of bounds: 41-43"),
        ("", {1: region(1, 0, 1, 1)}, "Line numbers out of bounds: 1-1"),
    ],
)
def test_multiline_bounds_error(source, regions, message):
    with pytest.raises(ValueError, match=message):
        apply_multiline_code_fix(source, {1: "fix"}, regions)


@pytest.mark.parametrize(
    "regions",
    [
        # Same coordinates, different text: both fixes would be written over one place.
        {1: region(3, 4, 3, 5, code="1"), 2: region(3, 4, 3, 5, code="one")},
        {1: region(2, 0, 3, 3), 2: region(3, 0, 3, 5)},
        {1: region(2, 5, 2, 19), 2: region(2, 10, 2, 12)},
        {1: region(2, 0, 4, 5), 2: region(3, 0, 3, 5)},
    ],
)
def test_multiline_refuses_overlapping_regions(regions):
    with pytest.raises(ValueError, match="Overlapping code fix regions"):
        apply_multiline_code_fix(SCRIPT, {1: "a", 2: "b"}, regions)


def test_multiline_regions_that_touch_do_not_overlap():
    fixed = apply_multiline_code_fix(SCRIPT, {1: "y", 2: "=="}, {1: region(3, 0, 3, 1), 2: region(3, 1, 3, 4)})
    assert fixed.splitlines()[2] == "y==1"


def test_multiline_maps_must_have_the_same_size():
    with pytest.raises(ValueError, match="code_fix_list and code_fix_regions must have same length"):
        apply_multiline_code_fix(SCRIPT, {1: "a", 2: "b"}, {1: region(1, 0, 1, 1)})


def test_region_equality_and_hash():
    a = region(1, 2, 3, 4, code="a")
    b = region(1, 2, 3, 4, code="b")
    assert a != b and hash(a) == hash(b)
    assert a == region(1, 2, 3, 4, code="a")
    with pytest.raises(AttributeError):
        a.start_line = 9


@pytest.mark.parametrize(
    ("code", "count", "has_errors", "warning_start"),
    [
        ("x = 1\nprint(x)\n", 0, False, None),
        ("", 0, False, None),
        ("import os\n", 1, False, "<code string>:1:"),
        ("def f(:\n", 1, True, None),
    ],
)
def test_verify_code(code, count, has_errors, warning_start):
    message_count, errors, warnings = verify_code(code)
    assert message_count == count
    assert bool(errors) is has_errors
    if warning_start is None:
        assert warnings == ""
    else:
        assert warnings.startswith(warning_start) and warnings.count("\n") == 1
