"""The example scripts run as their documentation says."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


@pytest.mark.parametrize("quiet, prints", [(None, True), ("", True), ("0", True), ("1", False), ("yes", False)])
def test_the_pipeline_benchmark_script_is_silenced_only_by_a_switch_that_is_on(quiet, prints):
    env = {key: value for key, value in os.environ.items() if key != "OVIX_PIPELINE_QUIET"}
    env["OVIX_PIPELINE_ROWS"] = "300"
    if quiet is not None:
        env["OVIX_PIPELINE_QUIET"] = quiet
    result = subprocess.run([sys.executable, str(EXAMPLES / "pipeline_bench.py")], env=env, capture_output=True,
                            text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("rows: 300  test accuracy: ") is prints, result.stdout
