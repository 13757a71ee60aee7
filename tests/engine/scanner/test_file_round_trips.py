"""Frames that pass through a file: the frame read back derives from the frame last written there."""

from __future__ import annotations

import pytest
from scan_helpers import only, scan

MADE = """\
import os
import pandas as pd
folder = {folder!r}
frame = pd.DataFrame({{"a": [1.0, 2.0, 3.0], "b": ["x", "y", "z"]}})
edited = frame.assign(a=frame["a"] * 1000)
"""


@pytest.mark.parametrize("steps, parent", [
    ('edited.to_csv(os.path.join(folder, "f.csv"), index=False)\nback = pd.read_csv(os.path.join(folder, "f.csv"))',
     "edited"),
    ('edited.to_parquet(os.path.join(folder, "f.parquet"))\nback = pd.read_parquet(os.path.join(folder, "f.parquet"))',
     "edited"),
    # Spelled another way, by keyword; the reader named by keyword too.
    ('edited.to_pickle(path=os.path.join(folder, "f.pkl"))\n'
     'back = pd.read_pickle(filepath_or_buffer=os.path.join(folder, ".", "f.pkl"))', "edited"),
    # The last frame written to the file is the one read.
    ('edited.to_csv(os.path.join(folder, "f.csv"))\nframe.to_csv(os.path.join(folder, "f.csv"))\n'
     'back = pd.read_csv(os.path.join(folder, "f.csv"))', "frame"),
])
def test_a_frame_read_back_derives_from_the_frame_last_written_to_its_file(scanner, tmp_path, steps, parent):
    result = scan(scanner, MADE.format(folder=str(tmp_path)) + steps + "\n")
    assert result.scan_errors is None
    written = [state for state in result.values if parent in state.names and state.line_no <= 5][-1]
    back = only(result, "back")
    assert back.parent == {written}
    assert written.state_id in back.parent_func_mapping.function_arguments


def test_a_file_the_script_did_not_write_starts_a_lineage_of_its_own(scanner, tmp_path):
    (tmp_path / "given.csv").write_text("a,b\n1.0,x\n")
    steps = ('edited.to_csv(os.path.join(folder, "other.csv"))\n'
             'back = pd.read_csv(os.path.join(folder, "given.csv"))\n')
    result = scan(scanner, MADE.format(folder=str(tmp_path)) + steps)
    assert result.scan_errors is None
    assert only(result, "back").parent == set()
