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


@pytest.mark.parametrize("with_expectations", [True, False])
def test_the_library_walkthrough_runs_its_tests_with_or_without_the_expectations_extra(with_expectations, tmp_path):
    env = dict(os.environ, OVIX_VANTREL_DSN=f"sqlite:///{tmp_path / 'walkthrough.db'}")
    if not with_expectations:
        # A package that fails to import stands for the extra not being installed.
        missing = tmp_path / "no_extra" / "great_expectations"
        missing.mkdir(parents=True)
        (missing / "__init__.py").write_text("raise ImportError('not installed')\n")
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(missing.parent), env.get("PYTHONPATH")]))
    result = subprocess.run([sys.executable, str(EXAMPLES / "library_walkthrough.py")], env=env,
                            capture_output=True, text=True, timeout=1200)
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-3000:]
    for operation in ("scan_duplicate_rows", "scan_bias_sources", "scan_leakage", "scan_target_leakage_comparison"):
        assert f"\n{operation} " in result.stdout
    assert "failed" not in result.stdout
    assert ("validator suite:" in result.stdout) is with_expectations
    assert ("No validator:" in result.stdout) is not with_expectations
