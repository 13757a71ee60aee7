"""A scanner built before the script imports its table libraries still records their frames."""

from __future__ import annotations

import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent(
    """
    import polars as pl
    import pandas as pd
    frame = pd.DataFrame({"a": [1, 2, 3]})
    picked = frame[["a"]]
    table = pl.DataFrame({"b": [1, 2]})
    """
)


def test_a_scan_records_the_frames_of_libraries_the_script_imported_itself():
    body = textwrap.dedent(
        f"""
        import sys
        from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner
        from ovix_vantrel.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation

        scanner = DebuggerCodeScanner()
        print(sorted(name for name in ("pandas", "polars") if name in sys.modules))
        source = {SCRIPT!r}
        profiler = ProfilerScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP)
        for result in (scanner.scan_code(source), profiler.scan(source)):
            print(sorted((type(s).__name__, s.state_name, sorted(p.state_name for p in s.parent))
                         for s in result.values))
        """
    )
    lines = subprocess.run([sys.executable, "-c", body], capture_output=True, text=True, check=True).stdout.splitlines()
    expected = str([("DataframeState", "frame", []), ("DataframeState", "picked", ["frame"]),
                    ("PolarsDataFrameState", "table", [])])
    assert lines == ["[]", expected, expected]
