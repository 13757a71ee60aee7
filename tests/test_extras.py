"""The extras a user installs: every requirement of each is pinned in constraints.txt, and `all` brings every
extra, the type annotations of pandas among them."""

import re
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def _name(requirement: str) -> str:
    return re.split(r"[\s\[<>=!~;]", requirement, maxsplit=1)[0].lower().replace("_", "-")


def test_every_extra_is_pinned_and_all_brings_every_one():
    extras = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    pins = {_name(line): line for line in (ROOT / "constraints.txt").read_text().splitlines()
            if line and not line.startswith("#")}
    assert extras["types"] == ["pandas-stubs"]
    # The annotations of the pandas release pinned beside them.
    assert pins["pandas-stubs"].startswith(f"pandas-stubs=={pins['pandas'].split('==')[1]}.")
    included = re.fullmatch(r"ovix_vantrel\[(.*)\]", extras["all"][0]).group(1).split(",")
    assert sorted(included) == sorted(name for name in extras if name not in ("all", "test", "build"))
    unpinned = [requirement for name in included for requirement in extras[name] if _name(requirement) not in pins]
    assert unpinned == []
