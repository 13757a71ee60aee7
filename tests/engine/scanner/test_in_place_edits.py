"""Edits in place as steps of the lineage: each state keeps the data as it stood at its line."""

from __future__ import annotations

import pytest
from scan_helpers import named, scan

MADE = """\
import numpy as np
import pandas as pd
frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]})
other = pd.DataFrame({"a": [7.0, 8.0, 9.0]})
"""


@pytest.mark.parametrize("edit, edited_line, column, before, after", [
    ('frame.loc[frame.index[:2], "a"] = 0.0', 5, "a", [1.0, 2.0, 3.0], [0.0, 0.0, 3.0]),
    ('frame["c"] = other["a"] * 2', 5, "c", None, [14.0, 16.0, 18.0]),
    ('frame["a"] += 1', 5, "a", [1.0, 2.0, 3.0], [2.0, 3.0, 4.0]),
    ("frame.update(other)", 5, "a", [1.0, 2.0, 3.0], [7.0, 8.0, 9.0]),
    ('frame.drop(columns=["b"], inplace=True)', 5, "b", [4.0, 5.0, 6.0], None),
    ('del frame["b"]', 5, "b", [4.0, 5.0, 6.0], None),
    # Over several lines: one step, on the statement's first line.
    ('frame.loc[\n    frame.index[:1],\n    "a"] = 5.0', 5, "a", [1.0, 2.0, 3.0], [5.0, 2.0, 3.0]),
    # A column rebuilt value by value by a comprehension.
    ('frame["a"] = [v * 10 if v > 1 else v for v in frame["a"]]', 5, "a", [1.0, 2.0, 3.0], [1.0, 20.0, 30.0]),
    # In a loop: one step for the statement, however often it runs.
    ('for column in ["a", "b"]:\n    frame[column] = frame[column] * 10', 6, "b", [4.0, 5.0, 6.0],
     [40.0, 50.0, 60.0]),
])
def test_an_edit_in_place_is_a_step_whose_parent_keeps_the_data_as_it_was(
        scanner, edit, edited_line, column, before, after):
    result = scan(scanner, MADE + edit + "\nlast = frame.copy()\n")
    assert result.scan_errors is None
    first, step = named(result, "frame")
    assert (first.line_no, step.line_no) == (3, edited_line)
    assert first in step.parent and step.parent_func_mapping.function_arguments >= {first.state_id}
    column_of = {"first": first.value.get(column), "step": step.value.get(column)}
    assert (None if column_of["first"] is None else list(column_of["first"])) == before
    assert (None if column_of["step"] is None else list(column_of["step"])) == after
    [last] = named(result, "last")
    assert last.parent == {step}


def test_an_edit_reads_the_frames_of_its_right_hand_side_as_parents(scanner):
    result = scan(scanner, MADE + 'frame["c"] = other["a"] * 2\nlast = frame.copy()\n')
    _, step = named(result, "frame")
    assert {parent.state_name for parent in step.parent} == {"frame", "other"}


def test_an_array_edited_in_place_and_a_function_that_edits_its_argument(scanner):
    result = scan(scanner, MADE + """\
values = np.zeros((3, 2))
values[:, 0] = 1.0
def add_ratio(table):
    table["ratio"] = table["a"] / table["b"]
add_ratio(frame)
last = frame.copy()
""")
    first, second = named(result, "values")
    assert (first.line_no, second.line_no) == (5, 6)
    assert first.value[:, 0].tolist() == [0.0] * 3 and second.value[:, 0].tolist() == [1.0] * 3
    # Inside the function the parameter's data is edited: the frame the caller holds is that step.
    [last] = named(result, "last")
    [edited] = last.parent
    assert edited.line_no == 8 and "ratio" in edited.value and {"frame", "table"} <= edited.names
    assert all("ratio" not in state.value for state in named(result, "frame") if state is not edited)


def test_a_frame_too_large_to_copy_keeps_one_state(scanner, monkeypatch):
    from ovix_vantrel.engine.implementations.scanner import edit_steps

    monkeypatch.setattr(edit_steps, "EDIT_COPIES_BUDGET", 8)
    result = scan(scanner, MADE + 'frame["a"] = 0.0\nlast = frame.copy()\n')
    [frame] = named(result, "frame")
    assert frame.line_no == 3 and named(result, "last")[0].parent == {frame}
