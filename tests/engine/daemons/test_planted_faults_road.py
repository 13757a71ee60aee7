"""Scripts with one fault planted at a known line, scanned through the daemon: every recommended test
that flags the fault explains it, and the root cause of each names the planted line, however the
rows moved or were rescaled after it (splits, `set_index`, sorts, scalers, chains, concatenations),
for duplicated rows and for labels edited after the split, and where the data was faulty as read; a
model's drift is told at the data step that made it (a transform refitted on one part, an edit before a
scaler), not at the model."""

from __future__ import annotations

from pathlib import Path

import pytest

from tests.engine.daemons.conftest import Extension

PLANTED = Path(__file__).resolve().parents[1] / "scripts" / "road" / "planted"
# The tests that flag each kind of fault.
OUTLYING = frozenset({"ovix.z_score", "ovix.outliers"})
MISSING = frozenset({"ovix.missing_data"})
ROW_TESTS = frozenset({"ovix.duplicate_rows", "ovix.data_issues"})
LABEL_TESTS = frozenset({"ovix.target_drift", "ovix.concept_drift"})
ACCURACY = frozenset({"ovix.accuracy_metrics"})
MODEL_DRIFT = frozenset({"ovix.model_feature_drift", "ovix.concept_drift"})
ROWS, LABELS = None, frozenset()

# (script, the planted line, what it plants: the columns whose values it wrote, ROWS for rows it
# repeated, LABELS for labels it edited; the tests that flag it)
FAULTS = [
    # a unit change in a method of a class holding the frame, split in another method
    ("held_weights.py", 14, {"weight"}, OUTLYING),
    # cells set by `.at` in a loop of a helper, then a split and a `MinMaxScaler` kept as a frame
    ("looped_cells.py", 9, {"pressure"}, OUTLYING),
    # a dict entry edited, held by an object that hands back a copy, copied again
    ("held_copy.py", 17, {"balance"}, OUTLYING),
    # sentinels in the file as read, then `set_index` and a split
    ("sentinel_read.py", 4, {"usage"}, OUTLYING),
    # duplicated rows in the file as read, then a sort renumbered by `reset_index` and a filter
    ("duplicated_read.py", 3, ROWS, ROW_TESTS),
    # an edit before `StandardScaler().fit_transform`, whose array is split: "col1" is `rain`
    ("scaled_after_edit.py", 9, {"rain", "col1"}, OUTLYING),
    # a `np.where` inside `.assign` of a chain that `.pipe`s the frame into a helper
    ("chained_clean.py", 12, {"fare"}, OUTLYING),
    # gaps filled with a sentinel, then a sort and a split
    ("filled_sentinel.py", 9, {"area"}, OUTLYING),
    # the values of one group made missing, then a split
    ("group_gaps.py", 9, {"income"}, MISSING),
    # outliers planted, then the column divided by 1000 with `.assign`
    ("rescaled_column.py", 6, {"price"}, OUTLYING),
    # rows repeated by a concatenation, then filtered
    ("repeated_orders.py", 8, ROWS, ROW_TESTS),
    # rows multiplied by a merge on a key that is not unique
    ("multiplied_join.py", 8, ROWS, ROW_TESTS),
    # labels edited after the split, before the fit
    ("relabelled_part.py", 12, LABELS, LABEL_TESTS),
    # the test part's labels flipped for one group: the model scores badly on them
    ("relabelled_hold.py", 11, LABELS, ACCURACY),
    # the later hours squashed by a `MinMaxScaler` fitted on them, beside one fitted on the earlier hours
    ("refit_recent.py", 14, {"temp", "humidity", "wind"}, MODEL_DRIFT),
    # the summer orders' stores coded by an encoder fitted on the two stores they hold
    ("encoded_apart.py", 16, {"basket", "items", "store"}, MODEL_DRIFT),
    # grams written over kilograms in the shipped part, then both parts scaled into frames
    ("units_before_scaling.py", 13, {"mass"}, MODEL_DRIFT),
    # training labels set by `np.where` over a column the model is not given
    ("relabelled_where.py", 12, LABELS, LABEL_TESTS),
]


@pytest.fixture(scope="module")
def planted_extension(tmp_path_factory):
    client = Extension(tmp_path_factory.mktemp("planted") / "home")
    yield client
    client.close()


def flags_the_fault(record: dict, issues: list[dict], planted: int, fault, tests: frozenset) -> bool:
    """Whether a test's issues are of the planted fault: on data made at or after the planted line."""
    if not issues or record["line_no"] < planted or record["ovix_api"] not in tests:
        return False
    if fault is LABELS:
        return True
    if fault is ROWS:
        return any(issue.get("feature") is None for issue in issues)
    return bool(fault & {issue.get("feature") for issue in issues})


def misnamed(root_causes: str, issues: list[dict], planted: int, fault) -> list[str]:
    """The root-cause lines of the fault that name another line than the planted one."""
    marks = (f"(created on line {planted})", f"changed at line {planted} (")
    if fault is LABELS:
        return [] if any(mark in root_causes for mark in marks) else [root_causes]
    if fault is ROWS:
        told = [line for line in root_causes.splitlines() if line.startswith("Root cause(s) of issues")]
    else:
        flagged = fault & {issue.get("feature") for issue in issues}
        told = [line for line in root_causes.splitlines()
                if any(f'for feature "{feature}" is at' in line for feature in flagged)]
    # What a root cause is at comes first; what that changed against is not what it blames.
    return [line for line in told if not any(mark in line.split(" against ")[0] for mark in marks)] if told \
        else [f"no root cause told: {root_causes!r}"]


def misnamed_root_causes(extension: Extension, path: Path, flags, misnamed) -> list[tuple]:
    """Each flagging test's root-cause lines that `misnamed(root_causes, issues)` rejects, with the test's API
    and line; `flags(record, issues)` tells a flagging test. At least one test must flag."""
    flagging, wrong = 0, []
    for record in extension.scan_script(path):
        reply = extension.run_recommended(path, record)
        assert reply["type"] == "test_result", reply
        result = reply["result"]
        issues = result["result"]["issues"] if result["test_ran"] else []
        if not flags(record, issues):
            continue
        flagging += 1
        assert result["rca_config"] is not None, (record["ovix_api"], record["code_line"])
        rca = extension.run_rca(path, record, reply)
        assert rca["type"] == "rca_result" and rca["result"]["state"] == "completed", rca
        root_causes = rca["result"]["interpretation"].partition(" \n\n")[2]
        wrong += [(record["ovix_api"], record["code_line"], line) for line in misnamed(root_causes, issues)]
    assert flagging > 0, "no recommended test flags the planted fault"
    return wrong


@pytest.mark.parametrize("script, planted, fault, tests", FAULTS, ids=[row[0][:-3] for row in FAULTS])
def test_every_test_that_flags_a_planted_fault_names_its_line(planted_extension, script, planted, fault, tests):
    wrong = misnamed_root_causes(planted_extension, PLANTED / script,
                                 lambda record, issues: flags_the_fault(record, issues, planted, fault, tests),
                                 lambda root_causes, issues: misnamed(root_causes, issues, planted, fault))
    assert wrong == []
