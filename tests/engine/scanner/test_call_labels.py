"""The label a filtered frame's call gets is the same on every run, whatever the hash seed."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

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
