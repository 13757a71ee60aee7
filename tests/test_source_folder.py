"""A program run where Python finds the package's sources without their compiled core (the root of a clone
after a plain install) is told so in one line, naming the folder and what to do."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import ovix_vantrel


def test_importing_a_source_folder_without_its_compiled_core_says_what_to_do(tmp_path):
    sources = tmp_path / "ovix_vantrel"
    sources.mkdir()
    shutil.copy(Path(ovix_vantrel.__file__), sources / "__init__.py")
    # Without site packages nothing but the copied folder can answer the import, as a clone's folder shadows
    # an installed package.
    result = subprocess.run([sys.executable, "-S", "-c", "import ovix_vantrel.core.utils"], cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 1
    assert result.stderr.strip().splitlines()[-1] == (
        f"ImportError: ovix_vantrel is imported from the source folder {sources.resolve()}, which has no compiled "
        "core (ovix_vantrel._native): run from a folder outside the clone to use the installed package, or install "
        "the clone editable (python -m pip install -c constraints.txt -e .) to use it here.")

