"""Runs tests of the text rules (segment names, conditions) on the machine's own Python as well.

Many users run the package on their system's interpreter, which may be another release of the venv's
Python with its own `re`. That interpreter seldom has the libraries, so it borrows the venv's: a venv of
its own, without pip, whose site-packages adds the main venv's (same minor version, so the same
extension ABI). Nothing is installed, which keeps the step to a few seconds.

usage: python tools/system_python_tests.py SYSTEM_PYTHON TEST_PATH...   (run by the venv's Python)

Where the system's Python is missing, is the venv's own release, is another minor version, or cannot
import the venv's libraries, the step says so and passes: there is nothing it could run there.
Otherwise its exit status is pytest's.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path
from typing import List, Optional, Sequence

ENVIRONMENT = Path("build") / "system-python"
# What the tests import beyond the standard library.
NEEDED = "import numpy, pandas, pytest, ovix_vantrel._native"


def _say(text: str) -> None:
    print(f"system Python: {text}", flush=True)


def _version_of(python: str) -> Optional[List[int]]:
    try:
        answer = subprocess.run([python, "-c", "import sys; print(*sys.version_info[:3])"],
                                capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return None
    if answer.returncode != 0:
        return None
    return [int(part) for part in answer.stdout.split()]


def _borrowing_environment(python: str) -> Optional[Path]:
    """A venv of ``python`` that imports the running venv's packages; None where it cannot be made."""
    if ENVIRONMENT.exists():
        shutil.rmtree(ENVIRONMENT)
    made = subprocess.run([python, "-m", "venv", "--without-pip", str(ENVIRONMENT)], capture_output=True, text=True)
    if made.returncode != 0:
        _say(f"no venv could be made ({made.stderr.strip().splitlines()[-1:] or made.returncode}); not run.")
        return None
    environment_python = ENVIRONMENT / "bin" / "python"
    site_packages = subprocess.run(
        [str(environment_python), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
        capture_output=True, text=True, check=True,
    ).stdout.strip()
    # A line starting with "import" runs when the interpreter starts: addsitedir also reads the main
    # venv's own .pth files, which hold the editable install of this package.
    borrowed = sysconfig.get_path("purelib")
    Path(site_packages, "_borrowed_venv.pth").write_text(f"import site; site.addsitedir({borrowed!r})\n")
    return environment_python


def main(argv: Sequence[str]) -> int:
    python, tests = argv[0], list(argv[1:])
    if shutil.which(python) is None:
        _say(f"{python} is not on this machine; not run.")
        return 0
    theirs, ours = _version_of(python), list(sys.version_info[:3])
    if theirs is None:
        _say(f"{python} does not answer; not run.")
        return 0
    if theirs == ours:
        _say(f"{python} is Python {'.'.join(map(str, ours))}, the venv's own release; nothing more to run.")
        return 0
    if theirs[:2] != ours[:2]:
        _say(f"{python} is Python {'.'.join(map(str, theirs))}, another minor version than the venv's "
             f"{'.'.join(map(str, ours))}, whose libraries it cannot load; not run.")
        return 0
    environment_python = _borrowing_environment(python)
    if environment_python is None:
        return 0
    importable = subprocess.run([str(environment_python), "-c", NEEDED], capture_output=True, text=True)
    if importable.returncode != 0:
        _say(f"{python} cannot import the venv's libraries ({importable.stderr.strip().splitlines()[-1:]}); not run.")
        return 0
    _say(f"running {len(tests)} test files on Python {'.'.join(map(str, theirs))} ({python}).")
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([str(environment_python), "-m", "pytest", "-q", "-p", "no:cacheprovider", *tests],
                          env=environment).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
