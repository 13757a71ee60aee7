"""Scripts that set values on slices of frames, scanned through a daemon: pandas warns of, and raises
at, what it does when the script runs alone, whatever frames the scan keeps of the script."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

from tests.engine.daemons.conftest import Extension

COPIES = Path(__file__).resolve().parents[1] / "scripts" / "road" / "copies"
# "<file>:<line>: <category>: ..." as the warnings module prints a warning.
_WARNING = re.compile(r"^(?P<file>.+?):(?P<line>\d+): (?P<category>\w+Warning): ", re.MULTILINE)
_SCANNED_NAME = "<ovix_vantrel scanned script>"


@pytest.fixture(scope="module")
def copies_extension(tmp_path_factory):
    client = Extension(tmp_path_factory.mktemp("copies") / "home")
    yield client
    client.close()


def script_warnings(stderr: str, script: Path) -> list[tuple[int, str]]:
    """The warnings printed for lines of `script`, by line and category, in the order printed."""
    return [(int(found["line"]), found["category"]) for found in _WARNING.finditer(stderr)
            if found["file"] in (str(script), _SCANNED_NAME)]


def plain_run(script: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, script.name], cwd=script.parent, capture_output=True, text=True,
                          timeout=600)


@pytest.mark.parametrize("script, warned_lines", [
    # Sets "raise": alone it runs to its end, so no slice it sets is one of a frame still alive.
    ("strict_copies.py", []),
    # One slice of a frame the script holds (warned of), two of frames nobody holds any more.
    ("loose_copies.py", [6]),
])
def test_a_scanned_script_meets_the_copy_checks_it_meets_alone(copies_extension, script, warned_lines):
    path = COPIES / script
    alone = plain_run(path)
    assert alone.returncode == 0, alone.stderr
    expected = script_warnings(alone.stderr, path)
    assert [line for line, category in expected if category == "SettingWithCopyWarning"] == warned_lines
    printed = len(copies_extension.daemon.stderr())
    records = copies_extension.scan_script(path)
    assert records
    assert script_warnings(copies_extension.daemon.stderr()[printed:], path) == expected
    # The recorded data is the data as the script made it: the tests recommended on it run.
    for record in records:
        reply = copies_extension.run_recommended(path, record)
        assert reply["type"] == "test_result", reply


def warning_blocks(stderr: str) -> list[str]:
    """Each warning as printed: its "<file>:<line>: <category>: <message>" and the lines after it, up to
    the next warning or the end."""
    starts = [found.start() for found in _WARNING.finditer(stderr)]
    return [stderr[start:end].rstrip("\n") for start, end in zip(starts, starts[1:] + [len(stderr)])]


def test_a_scanned_scripts_warnings_name_its_file_and_echo_its_lines(copies_extension):
    # Warned of by the script itself, by one of its functions at its caller's line, and by pandas.
    path = COPIES / "told_warnings.py"
    alone = plain_run(path)
    assert alone.returncode == 0, alone.stderr
    expected = warning_blocks(alone.stderr)
    assert len(expected) == 3 and all(block.startswith(f"{path}:") for block in expected), alone.stderr
    printed = len(copies_extension.daemon.stderr())
    assert copies_extension.scan_script(path)
    told = copies_extension.daemon.stderr()[printed:]
    assert _SCANNED_NAME not in told
    assert [block for block in expected if block not in told] == [], told
