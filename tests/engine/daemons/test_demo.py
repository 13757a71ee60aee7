"""`make demo` end to end: the demo drives a real daemon over a bundled example script."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from tests.user_session import MISSING, folder_settings, user_folder

REPO_ROOT = Path(__file__).resolve().parents[3]


@pytest.fixture(scope="module")
def demo_run():
    run = subprocess.run([sys.executable, "examples/demo.py", "--timeout", "900"], cwd=REPO_ROOT,
                         capture_output=True, text=True, timeout=3600)
    # Read at once: the next demo run replaces the log.
    [log_line] = [line for line in run.stdout.splitlines() if line.startswith("The daemon's output, with what")]
    run.log_path = Path(log_line.rsplit(" is in ", 1)[1])
    run.log_text = run.log_path.read_text()
    return run


def test_demo_prints_the_lineage_and_stops_the_daemon(demo_run):
    out = demo_run.stdout
    assert "Lineage of " in out and "pd.read_csv  ->  raw" in out, out + demo_run.stderr
    assert "\nThe daemon has stopped.\n" in out
    # `records` is bound twice in the example; the note explains the backtick of the second one.
    assert "    records` (data)\n" in out and "A name ending in ` is a variable bound again" in out


def test_demo_keeps_the_scanned_scripts_output_and_says_how_to_go_on(demo_run):
    out = demo_run.stdout
    [log_line] = [line for line in out.splitlines() if line.startswith("The daemon's output, with what")]
    assert "Test accuracy: " in demo_run.log_text, demo_run.log_text[-2000:]
    assert out.index("The daemon has stopped.") < out.index(log_line) < out.index("To scan your own script")
    assert out.rstrip().endswith("path/to/train.py --test ovix.feature_drift")
    assert "examples/demo.py path/to/train.py --workspace path/to/project" in out


def test_demo_runs_leave_no_folder_behind_and_replace_their_log(demo_run, tmp_path):
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    again = subprocess.run([sys.executable, "examples/demo.py", "--timeout", "900"], cwd=REPO_ROOT, env=env,
                           capture_output=True, text=True, timeout=3600)
    assert again.returncode == 0, again.stdout + again.stderr
    assert f"The daemon's output, with what the scanned script printed, is in {demo_run.log_path}" in again.stdout
    assert not any(tmp_path.glob("ovix-demo-*")), list(tmp_path.iterdir())


@pytest.mark.parametrize("missing", MISSING)
def test_demo_in_a_users_session_keeps_its_log_and_data_in_the_home_folder(tmp_path, missing):
    # `make demo` as a login shell runs it: none of the settings the suite sets for every test, and of the
    # folder settings, one missing (or all).
    home = tmp_path / "home"
    home.mkdir()
    folders = folder_settings(tmp_path, missing)
    env = {**{name: os.environ[name] for name in ("PATH", "LANG") if name in os.environ}, **folders, "HOME": str(home)}
    run = subprocess.run([sys.executable, "examples/demo.py", "--timeout", "900"], cwd=REPO_ROOT, env=env,
                         capture_output=True, text=True, timeout=3600)
    assert run.returncode == 0, run.stdout + run.stderr
    log = user_folder("XDG_STATE_HOME", folders, home) / "ovix_vantrel" / "log" / "demo-daemon.log"
    assert f"The daemon's output, with what the scanned script printed, is in {log}" in run.stdout
    assert "Test accuracy: " in log.read_text()
    data = user_folder("XDG_DATA_HOME", folders, home) / "ovix_vantrel"
    assert {".env", "ovix_vantrel_engine.db", "ovix_vantrel_core.db"} <= {path.name for path in data.iterdir()}


def test_demo_progress_and_errors_keep_their_order_in_one_file(tmp_path):
    out = tmp_path / "demo.out"
    with open(out, "w") as handle:
        run = subprocess.run([sys.executable, "examples/demo.py", "--test", "ovix.no_such_test", "--timeout", "900"],
                             cwd=REPO_ROOT, stdout=handle, stderr=subprocess.STDOUT, timeout=3600)
    text = out.read_text()
    assert run.returncode == 2, text
    assert text.index("Recommended tests: ") < text.index("The daemon has stopped.") \
        < text.index("--test: ovix.no_such_test is not among the recommended tests."), text


def test_demo_prints_ranked_recommendations(demo_run):
    assert demo_run.returncode == 0, demo_run.stdout + demo_run.stderr
    assert "Recommended tests: " in demo_run.stdout and "[1] ovix.accuracy_metrics" in demo_run.stdout


def test_demo_runs_a_recommended_test_and_its_root_cause_analysis(demo_run):
    out = demo_run.stdout
    # Data the script made from other data, so that the root cause can lie on an earlier line.
    assert "\nRan ovix.z_score on features (line 20)\n" in out, out + demo_run.stderr
    assert "Root-cause analysis: " in out
    # The gains are read from the file as they are: their outliers are the file's own.
    assert ('Root cause of issue {\'z score outlier\'} for feature "capital-gain" is at Dataset with variable names '
            '"raw" (created on line 16)') in out


def test_demo_says_when_the_named_test_was_not_recommended():
    result = subprocess.run([sys.executable, "examples/demo.py", "--test", "ovix.no_such_test", "--timeout", "900"],
                            cwd=REPO_ROOT, capture_output=True, text=True, timeout=3600)
    assert result.returncode == 2, result.stdout + result.stderr
    assert "--test: ovix.no_such_test is not among the recommended tests." in result.stderr
    assert "Recommended tests: " in result.stdout and "Ran " not in result.stdout
    assert "\nThe daemon has stopped.\n" in result.stdout and "To scan your own script" not in result.stdout


def test_demo_refuses_a_missing_script():
    result = subprocess.run([sys.executable, "examples/demo.py", "no/such/script.py"], cwd=REPO_ROOT,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 2 and "script: no such file" in result.stderr


def test_demo_tells_apart_tests_bound_to_frames_of_one_name():
    script = Path(__file__).resolve().parents[1] / "scripts" / "added_column.py"
    result = subprocess.run([sys.executable, "examples/demo.py", str(script), "--workspace", str(script.parent),
                             "--timeout", "900"], cwd=REPO_ROOT, capture_output=True, text=True, timeout=3600)
    assert result.returncode == 0, result.stdout + result.stderr
    drift = [line.split()[2:] for line in result.stdout.splitlines() if "ovix.feature_drift" in line
             and line.lstrip().startswith("[")]
    # `young` against `df` before and after the column `z` was added: two tests, two lines.
    assert sorted(drift) == [["young", "vs", "df", "of", "line", "3", "line", "5"],
                             ["young", "vs", "df", "of", "line", "4", "line", "5"]]


@pytest.mark.parametrize("ends_by, told", [
    ("exit", "The scan's process ended with exit status 3"),
    ("abort", "The scan's process was ended by the signal SIGABRT"),
])
def test_demo_fails_when_the_scans_process_ends(ends_by, told):
    script = Path(__file__).resolve().parent / "scripts" / "ends_its_process.py"
    result = subprocess.run([sys.executable, "examples/demo.py", str(script), "--workspace", str(script.parent),
                             "--timeout", "900"], cwd=REPO_ROOT, capture_output=True, text=True, timeout=3600,
                            env={**os.environ, "ENDS_BY": ends_by})
    assert result.returncode == 1, result.stdout + result.stderr
    assert told in result.stdout and f"The scan did not finish: {told}" in result.stderr
    assert "line None" not in result.stdout + result.stderr and "Ran " not in result.stdout
