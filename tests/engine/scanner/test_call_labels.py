"""The label a filtered frame's call gets is the same on every run, whatever the hash seed."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest
from scan_helpers import only, scan

from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner

BODY = textwrap.dedent(
    """
    from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner
    source = '''
    import pandas as pd
    df = pd.DataFrame({"age": [30, 50, 20], "hours": [1.0, 2.0, 3.0]})
    young = df[df["age"] < 40]
    '''
    result = DebuggerCodeScanner().scan_code(source.replace("\\\\n    ", "\\\\n"))
    (young,) = [state for state in result.values if "young" in state.names]
    print(young.parent_func_mapping.function_name)
    """
)


@pytest.mark.parametrize("seed", ["0", "1", "2", "3"])
def test_a_filtered_frames_call_label_is_the_whole_filter(seed):
    env = {**os.environ, "PYTHONHASHSEED": seed}
    done = subprocess.run([sys.executable, "-c", BODY], capture_output=True, text=True, env=env, check=True)
    assert done.stdout.strip() == "df[df['age'] < 40]"


@pytest.mark.parametrize(("statement", "label"), [
    # The call the statement makes, not a column its arguments read on the way.
    ("out = frame.assign(ratio=frame['mean radius'] / frame['mean texture'])", "frame.assign"),
    ("out = frame.mask(frame['mean radius'] > 15)", "frame.mask"),
    # The whole filter, not the column it compares.
    ("out = frame[frame['mean radius'] > 15]", "frame[frame['mean radius'] > 15]"),
])
def test_a_call_is_labelled_by_what_the_statement_calls_not_by_what_its_arguments_read(statement, label):
    source = ("import pandas as pd\n"
              "frame = pd.DataFrame({'mean radius': [10.0, 20.0], 'mean texture': [2.0, 4.0]})\n"
              f"{statement}\n")
    result = scan(DebuggerCodeScanner(), source)
    assert result.scan_errors is None
    assert only(result, "out").parent_func_mapping.function_name == label
