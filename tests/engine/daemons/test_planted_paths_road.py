"""Scripts with a fault planted where the earlier road rows plant none, scanned through the daemon:
in a module of helpers the script imports, through a column that went through text and back, in
rows made equal by a swap of two columns or by an overwrite. Every recommended test that flags the
fault has a root cause, and each names the planted statement (its file too, for a helper's)."""

from __future__ import annotations

from pathlib import Path

import pytest

from tests.engine.daemons.conftest import Extension
from tests.engine.daemons.test_planted_faults_road import MISSING, OUTLYING, ROW_TESTS, ROWS, flags_the_fault, \
    misnamed_root_causes

PLANTED = Path(__file__).resolve().parents[1] / "scripts" / "road" / "planted"
HELPERS = "meter_tools.py"
DRIFT = frozenset({"ovix.distribution_change", "ovix.feature_drift"})


def at(line: int, file: str | None = None) -> str:
    """How a root cause names the statement at `line` (of `file`, a helper module; of the script when None)."""
    return f"line {line}{'' if file is None else f' of {file}'}"


# (script, how root causes may name the planted statement, the line of the script from which its data
# holds the fault, what it plants: the columns whose values it wrote or ROWS for rows it made equal;
# the tests that flag it)
FAULTS = [
    # a unit change for a few meters inside a helper of another module
    ("helper_units.py", {at(8, HELPERS)}, 8, {"usage"}, OUTLYING),
    # numbers written with thousands separators, read back and coerced: the separated values are lost
    ("separated_usage.py", {at(9), at(13)}, 9, {"usage"}, MISSING),
    # the same, coerced by a helper of another module
    ("separated_helper.py", {at(11), at(14, HELPERS)}, 11, {"usage"}, MISSING),
    # prices above a thousand lost the same way, coerced in the script and by a helper: their
    # distribution is no longer the one the table was made with
    ("separated_prices.py", {at(13), at(17), at(14, HELPERS)}, 13, {"price"}, DRIFT),
    # the ends of the legs logged the other way round swapped for a subset: they equal legs logged before
    ("swapped_ends.py", {at(12)}, 12, ROWS, ROW_TESTS),
    # the same with two targets of one statement, on a table read from a file
    ("swapped_read.py", {at(17)}, 17, ROWS, ROW_TESTS),
    # rows written over with earlier rows' values
    ("overwritten_rows.py", {at(8)}, 8, ROWS, ROW_TESTS),
]


@pytest.fixture(scope="module")
def paths_extension(tmp_path_factory):
    client = Extension(tmp_path_factory.mktemp("paths") / "home")
    yield client
    client.close()


def misnamed(root_causes: str, issues: list[dict], marks: set[str], fault) -> list[str]:
    """The root-cause lines of the fault that name none of the planted statement's lines."""
    if fault is ROWS:
        told = [line for line in root_causes.splitlines() if line.startswith("Root cause(s) of issues")]
    else:
        flagged = fault & {issue.get("feature") for issue in issues}
        told = [line for line in root_causes.splitlines()
                if any(f'for feature "{feature}" is at' in line for feature in flagged)]
    if not told:
        return [f"no root cause told: {root_causes!r}"]
    # What a root cause is at comes first; what that changed against is not what it blames.
    return [line for line in told if not any(f"(created on {mark})" in line.split(" against ")[0]
                                             or f"changed at {mark} (" in line.split(" against ")[0] for mark in marks)]


@pytest.mark.parametrize("script, marks, entered, fault, tests", FAULTS, ids=[row[0][:-3] for row in FAULTS])
def test_every_test_that_flags_the_fault_names_the_planted_statement(paths_extension, script, marks, entered, fault,
                                                                     tests):
    wrong = misnamed_root_causes(paths_extension, PLANTED / script,
                                 lambda record, issues: flags_the_fault(record, issues, entered, fault, tests),
                                 lambda root_causes, issues: misnamed(root_causes, issues, marks, fault))
    assert wrong == []
