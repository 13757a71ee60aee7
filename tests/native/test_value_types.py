"""Columns of objects read and copied on every core: the answers of one pass over each column, and every
reference counted."""

import sys
from collections import Counter

import numpy as np
import pytest

from ovix_vantrel._native import value_types

# Beyond one range of cells, so that several threads share a column.
_ROWS = 300_000


def _words(rows: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return np.char.add("w", rng.integers(0, 10**6, rows).astype(str)).astype(object)


def _late_kinds() -> np.ndarray:
    # The second range of cells meets an integer before None, which the first range met earlier.
    cells = _words(_ROWS, 1)
    cells[250_000], cells[270_000], cells[_ROWS - 5] = None, 7, None
    cells[100] = 2.5
    return cells


@pytest.mark.parametrize(
    "columns",
    [
        [_words(_ROWS, 0)],
        [_late_kinds(), _words(1000, 2), np.array([], dtype=object), np.array([True], dtype=object)],
        [np.array([None, 1, "a", 2.0, 1, None] * 50_000, dtype=object)],
    ],
    ids=["text", "kinds in later ranges, short and empty columns", "kinds repeating"],
)
def test_types_of_many_columns_are_those_of_one_pass_over_each(columns):
    found = value_types.column_object_types(columns)
    assert found == [value_types.object_types(column) for column in columns]
    assert found[0] == list(dict.fromkeys(type(cell) for cell in columns[0]))


def _reference_counts(probes: list) -> list:
    return [sys.getrefcount(probe) for probe in probes]


def _shared_cells(rows: int) -> np.ndarray:
    # A few objects in every cell: each count is raised by many threads at once.
    return np.array(["yes", "no", None, float("nan")], dtype=object)[np.arange(rows) % 4]


@pytest.mark.parametrize(
    "sources",
    [
        [[_words(_ROWS, 3)], [_words(_ROWS // 3, 4), _words(0, 5), _words(_ROWS - _ROWS // 3, 6)]],
        [[_shared_cells(_ROWS)], [_shared_cells(_ROWS // 2), _shared_cells(_ROWS // 2)]],
        [[_words(5, 7)], [_shared_cells(3), _words(2, 8)]],
    ],
    ids=["distinct objects, one and three sources", "few objects shared by every column", "a few cells"],
)
@pytest.mark.parametrize("held", [None, "old", "nothing"],
                         ids=["targets of None", "targets holding objects", "targets of empty cells"])
def test_copied_columns_hold_the_very_objects_with_their_references_counted(sources, held):
    rows = sum(len(part) for part in sources[0])
    if held == "nothing":
        block = _on_empty_cells((len(sources), rows))
    else:
        block = np.empty((len(sources), rows), dtype=object)
    previous = "previously " + "held"
    if held == "old":
        block[:] = previous
    probes = [part[position] for column in sources for part in column for position in (0, len(part) // 2, -1) if len(part)]
    # None's count moves with whatever the interpreter does meanwhile: it is followed apart.
    probes = list({id(probe): probe for probe in probes if probe is not None}.values())
    counts = _reference_counts(probes)
    previous_count = sys.getrefcount(previous)
    cells = Counter(id(cell) for column in sources for part in column for cell in part)
    uses = [cells[id(probe)] for probe in probes]
    del cells
    value_types.copy_object_columns(sources, list(block))
    assert _reference_counts(probes) == [count + used for count, used in zip(counts, uses)]
    assert sys.getrefcount(previous) == previous_count - (block.size if held == "old" else 0)
    for row, column in enumerate(sources):
        assert all(kept is cell for kept, cell in zip(block[row], np.concatenate(column)))
    del block
    assert _reference_counts(probes) == counts


def _on_empty_cells(shape) -> np.ndarray:
    return np.ndarray(shape, dtype=object, buffer=value_types.ObjectCells(shape[0] * shape[1]))


@pytest.mark.parametrize("rows", [0, 3, _ROWS], ids=["no cells", "a few cells", "beyond a huge page"])
def test_empty_cells_read_as_none_and_give_up_their_objects_with_the_last_array_on_them(rows):
    block = _on_empty_cells((2, rows))
    assert block.shape == (2, rows) and block.flags.writeable and not block.flags.owndata
    assert all(cell is None for cell in block.ravel())
    words = _words(rows, 11)
    probes = list({id(word): word for word in words[:3]}.values())
    counts = _reference_counts(probes)
    block[0] = words
    block[1, : rows // 2] = words[: rows // 2]
    last_row = block[1]
    del block
    # A view keeps the cells, and the references they hold, alive.
    assert all(kept is word for kept, word in zip(last_row[: rows // 2], words))
    assert all(cell is None for cell in last_row[rows // 2:])
    assert _reference_counts(probes) > counts or rows == 0
    del last_row
    assert _reference_counts(probes) == counts


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="None's count no longer moves")
def test_cells_of_none_given_up_by_the_targets_are_released():
    sources = [[_words(_ROWS, 9)], [_words(_ROWS, 10)]]
    block = np.empty((2, _ROWS), dtype=object)
    targets = list(block)
    before = sys.getrefcount(None)
    value_types.copy_object_columns(sources, targets)
    # The interpreter's own references to None move by a few meanwhile; a cell not released moves it by
    # a million.
    assert abs(before - block.size - sys.getrefcount(None)) <= 2


@pytest.mark.parametrize(
    "sources, target, error",
    [
        ([[_words(3, 0)]], np.empty(4, dtype=object), ValueError),
        ([[_words(3, 0), _words(3, 1)]], np.empty(5, dtype=object), ValueError),
        ([[_words(3, 0)]], np.empty(6, dtype=object)[::2], TypeError),
        ([[np.arange(3.0)]], np.empty(3, dtype=object), TypeError),
        ([[_words(3, 0)], [_words(3, 1)]], np.empty(3, dtype=object), ValueError),
    ],
    ids=["target too long", "target too short", "strided target", "numbers", "a target missing"],
)
def test_mismatched_sources_and_targets_are_refused_before_any_copy(sources, target, error):
    with pytest.raises(error):
        value_types.copy_object_columns(sources, [target])
    assert all(cell is None for cell in target)


def test_a_target_that_may_not_be_written_is_refused():
    target = np.empty(3, dtype=object)
    target.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        value_types.copy_object_columns([[_words(3, 0)]], [target])


@pytest.mark.parametrize(
    "parts",
    [
        [np.arange(_ROWS, dtype=np.float64)],
        [np.arange(5, dtype=np.int32), np.arange(0, dtype=np.int32), np.arange(_ROWS, dtype=np.int32)],
        [np.array(["2021-01-01", "NaT"] * 3, dtype="datetime64[ns]"), np.array(["1970-01-02"], dtype="datetime64[ns]")],
        [np.array([True, False, True])],
    ],
    ids=["floats", "three parts of int32", "dates", "truth values"],
)
def test_plain_columns_are_stacked_byte_for_byte(parts):
    block = np.empty((2, sum(len(part) for part in parts)), dtype=parts[0].dtype)
    sources = [[part.view(np.uint8) for part in parts], [part[::-1].copy().view(np.uint8) for part in parts]]
    value_types.copy_byte_columns(sources, [row.view(np.uint8) for row in block])
    np.testing.assert_array_equal(block[0], np.concatenate(parts))
    np.testing.assert_array_equal(block[1], np.concatenate([part[::-1] for part in parts]))


def test_byte_targets_that_do_not_fit_their_sources_are_refused():
    target = np.zeros(4, dtype=np.int64)
    for sources in ([[np.arange(3).view(np.uint8)]], [[np.arange(5).view(np.uint8)]]):
        with pytest.raises(ValueError, match="hold the bytes"):
            value_types.copy_byte_columns(sources, [target.view(np.uint8)])
    assert not target.any()
    with pytest.raises(TypeError, match="uint8"):
        value_types.copy_byte_columns([[np.arange(4)]], [target.view(np.uint8)])
    target.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        value_types.copy_byte_columns([[np.arange(4).view(np.uint8)]], [target.view(np.uint8)])
