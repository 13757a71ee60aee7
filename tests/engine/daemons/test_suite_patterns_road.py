"""Expectations with patterns from outside, through the daemon's test action: none holds it up."""

from __future__ import annotations

import copy
from pathlib import Path

import pytest

from ovix_vantrel.core.suite_patterns import PATTERN_TIME_LIMIT_S

SCRIPT = Path(__file__).resolve().parent / "scripts" / "text_codes.py"
PONG = {"type": "pong", "result": None}


@pytest.fixture
def scanned(extension):
    extension.send({"action": "scan", "path": {"file": str(SCRIPT), "workspace": str(SCRIPT.parent)}})
    assert extension.recv()["type"] == "df_lineage"
    recommendations = extension.recv()
    assert recommendations["type"] == "recommendations", recommendations
    return extension, recommendations["result"]


# "a" * 40 + "!" holds the standard engine for ages on both patterns; the second one takes any
# backtracking engine as long, and is stopped at the time limit.
@pytest.mark.parametrize("pattern, tested, found, why", [
    # Only "aaaa" of each four rows matches; the missing value is not tested.
    ("^(a+)+$", 12, 6, None),
    # Stopped: the entry fails as a whole, and says why.
    ("^(a|a)+$", 1, 1, "Suite entry 0 (expect_column_values_to_match_regex): the pattern '^(a|a)+$' took longer "
                       f"than {PATTERN_TIME_LIMIT_S:g} s over the values of column 'code' and was stopped"),
])
def test_a_catastrophic_pattern_never_holds_the_daemon(scanned, pattern, tested, found, why):
    extension, records = scanned
    record = next(record for record in records if record["content"]["alias"] == "missing_data")
    name = "expect_column_values_to_match_regex"
    config = copy.deepcopy(record["content"])
    config.update(name=name, alias=name, category="great_expectations",
                  parameters={"dataset": config["parameters"]["dataset"], "column": "code", "regex": pattern})
    reply = extension.request({"action": "test", "test_id": "t", "path": str(SCRIPT), "line_no": record["line_no"],
                               "test_config": config})
    assert reply["type"] == "test_result", reply
    result = reply["result"]["result"]
    assert [(row["name"], row["features"], row["total_issues_tested"], row["issues_found"])
            for row in result["issue_summary"]] == [(name, ["code"], tested, found)]
    assert [issue["error_overview"] for issue in result["issues"]] == [why] * found
    assert extension.request({"action": "ping"}) == PONG
