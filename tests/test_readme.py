"""Every Python snippet of the README runs as written, from the root of a checkout, on the shipped data."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

REPOSITORY = Path(__file__).resolve().parents[1]
README = (REPOSITORY / "README.md").read_text()


def snippets() -> list:
    """(section title, code) of each fenced Python block."""
    found = []
    for match in re.finditer(r"^```python\n(.*?)^```", README, flags=re.DOTALL | re.MULTILINE):
        titles = re.findall(r"^## (.+)$", README[:match.start()], flags=re.MULTILINE)
        found.append(pytest.param(match.group(1), id=titles[-1] if titles else "top"))
    return found


def test_the_readme_has_its_snippets():
    assert len(snippets()) >= 4


@pytest.mark.parametrize("code", snippets())
def test_a_readme_snippet_runs(code, tmp_path):
    env = dict(os.environ, OVIX_VANTREL_DSN=f"sqlite:///{tmp_path / 'library.db'}", MPLBACKEND="Agg")
    result = subprocess.run([sys.executable, "-c", code], cwd=REPOSITORY, env=env, capture_output=True, text=True,
                            timeout=1800)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]


def test_the_settings_table_names_every_variable_the_package_reads():
    sources = "\n".join(path.read_text() for path in (REPOSITORY / "ovix_vantrel").rglob("*.py"))
    read = set(re.findall(r"[\"']((?:OVIX_[A-Z_]+)|(?:[A-Z]+_API_KEY))[\"']", sources))
    settings = README[README.index("## Settings"):]
    table = settings[settings.index("| variable"):settings.index("\n\n", settings.index("| variable"))]
    assert len(read) >= 16
    assert sorted(name for name in read if f"`{name}`" not in table) == []

