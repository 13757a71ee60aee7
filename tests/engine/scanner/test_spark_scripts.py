"""Scripts that start threads of their own (a Spark session's gateway) or hold half-built proxies,
scanned by both scanners in a fresh interpreter that must then exit cleanly."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parents[1] / "scripts"

SCAN = textwrap.dedent(
    """
    import sys
    from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner
    from ovix_vantrel.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation

    kind, path = sys.argv[1], sys.argv[2]
    source = open(path).read()
    scanner = DebuggerCodeScanner()
    if kind == "trace":
        result = scanner.scan_code(source, scan_globals={"__file__": path})
    else:
        profiler = ProfilerScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP)
        result = profiler.scan(source, scan_globals={"__name__": "__main__", "__file__": path})
    print("scan error:", result.scan_errors)
    print(sorted((type(s).__name__, s.state_name, sorted(p.state_name for p in s.parent)) for s in result.values))
    """
)


def scan_in_fresh_interpreter(kind: str, script: str, env: dict | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", SCAN, kind, str(SCRIPTS / script)], capture_output=True,
                          text=True, timeout=600, env=None if env is None else {**os.environ, **env})


@pytest.mark.parametrize("kind", ["trace", "profile"])
def test_a_spark_script_left_running_is_scanned_and_the_process_exits_cleanly(kind):
    pytest.importorskip("pyspark.sql")
    done = scan_in_fresh_interpreter(kind, "spark_frames.py")
    assert done.returncode == 0, done.stderr[-3000:]
    assert "terminate called" not in done.stderr
    lines = done.stdout.splitlines()
    assert "scan error: None" in lines
    assert lines[-1] == str([("SparkDataFrameState", "adults", ["people"]),
                             ("SparkDataFrameState", "counted", ["adults"]),
                             ("SparkDataFrameState", "people", [])])


@pytest.mark.parametrize("kind", ["trace", "profile"])
def test_an_object_whose_attribute_lookup_fails_is_no_model(kind):
    done = scan_in_fresh_interpreter(kind, "half_built_proxy.py")
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert lines[0] == "scan error: None"
    assert "('DataframeState', 'picked', ['frame'])" in lines[-1]


@pytest.mark.parametrize("kind, ansi", [("trace", "true"), ("trace", "false"), ("profile", "true")])
def test_frames_of_a_session_the_script_stopped_are_left_out_with_the_reason(kind, ansi):
    pytest.importorskip("pyspark.sql")
    done = scan_in_fresh_interpreter(kind, "spark_stopped.py", {"SCANNED_SPARK_ANSI": ansi})
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert "scan error: None" in lines
    # What the script collected while its session lived stays, and can still be read.
    assert lines[-1] == str([("DataframeState", "local_adults", [])])
    for name in ("people", "adults"):
        assert f"{name} of line" in done.stderr
    assert "left out of the tests: the script stopped its Spark session" in done.stderr
    assert "setCallSite" not in done.stderr
