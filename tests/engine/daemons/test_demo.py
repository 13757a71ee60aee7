"""`make demo` end to end: the demo drives a real daemon over a bundled example script."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[3]


@pytest.fixture(scope="module")
def demo_run():
    return subprocess.run([sys.executable, "examples/demo.py", "--timeout", "300"], cwd=REPO_ROOT,
                          capture_output=True, text=True, timeout=600)


def test_demo_prints_the_lineage_and_stops_the_daemon(demo_run):
    out = demo_run.stdout
    assert "Lineage of " in out and "pd.read_csv  ->  raw" in out, out + demo_run.stderr
    assert out.rstrip().endswith("The daemon has stopped.")


def test_demo_prints_ranked_recommendations(demo_run):
    assert demo_run.returncode == 0, demo_run.stdout + demo_run.stderr
    assert "Recommended tests: " in demo_run.stdout and "[1] ovix.accuracy_metrics" in demo_run.stdout


def test_demo_refuses_a_missing_script():
    result = subprocess.run([sys.executable, "examples/demo.py", "no/such/script.py"], cwd=REPO_ROOT,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2 and "script: no such file" in result.stderr
