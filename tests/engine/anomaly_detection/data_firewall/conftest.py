"""Firewall configurations written to files, as a caller would supply them."""

from __future__ import annotations

import textwrap

import pytest


@pytest.fixture
def config_file(tmp_path):
    """Write YAML text to a fresh file and return its path as text."""
    counter = iter(range(1000))

    def write(text: str) -> str:
        path = tmp_path / f"firewall_{next(counter)}.yaml"
        path.write_text(textwrap.dedent(text))
        return str(path)

    return write
