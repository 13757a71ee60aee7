"""The built-in tests on scanned frames: data patterns and z-score outliers, and their table."""

from __future__ import annotations

import logging

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.engine.entities.scanner import DataframeState
from ovix_vantrel.engine.implementations.ovix_tests.ovix_test_mappings import OVIX_TEST_MAPPING
from ovix_vantrel.engine.implementations.ovix_tests.python.data_patterns_logic import PandasLogicTest
from ovix_vantrel.engine.implementations.ovix_tests.python.univariate import ZScore


def state(frame: pd.DataFrame) -> DataframeState:
    return DataframeState(line_no=1, value=frame, names={"frame"})


def test_the_table_holds_one_shared_instance_per_name():
    assert list(OVIX_TEST_MAPPING) == ["z_score", "pandas_logic_test"]
    assert isinstance(OVIX_TEST_MAPPING["z_score"], ZScore)
    assert OVIX_TEST_MAPPING["pandas_logic_test"] is OVIX_TEST_MAPPING["pandas_logic_test"]


FRAME = pd.DataFrame({"age": [20, 35, 70, 15], "city": ["a", "b", "a", None]}, index=["r1", "r2", "r3", "r4"])


@pytest.mark.parametrize("rule, violating", [
    ("age >= 15", []),
    ("age > 100", ["r1", "r2", "r3", "r4"]),
    ("age < 30 or city == 'b'", ["r3"]),  # negated as a whole: both clauses false
    ("(age - 10) / 5 <= 5 and not city == 'a'", ["r1", "r3"]),
])
def test_pandas_logic_reports_every_row_that_breaks_the_rule(rule, violating, caplog):
    with caplog.at_level(logging.INFO):
        segments, issues, summary = PandasLogicTest()(dataset=state(FRAME), rule_logic=rule, description="ignored")
    assert caplog.messages[-1] == f"Found {len(violating)} rows which violate data pattern."
    assert segments.loc[0, "name"] == "global" and segments.loc[0, "business_rule"] == rule
    assert segments.loc[0, "number_of_samples"] == 4 and bool(segments.loc[0, "is_global"])
    assert [record.split(",")[0] for record in issues.get("record", [])] == [f"('{row}'" for row in violating]
    if not violating:
        assert issues.shape == (0, 0)
    else:
        assert set(issues["name"]) == {"Data Pattern Violation"} and set(issues["feature"]) == {"all"}
    assert summary.loc[0, ["total_issues_tested", "issues_found"]].tolist() == [4, len(violating)]
    assert summary.loc[0, "threshold"] == (1.0, 1.0)


def test_pandas_logic_on_an_empty_table_and_refused_rules():
    segments, issues, summary = PandasLogicTest()(dataset=state(FRAME.iloc[:0]), rule_logic="age > 1")
    assert segments.loc[0, "number_of_samples"] == 0 and issues.empty
    assert summary.loc[0, ["total_issues_tested", "issues_found"]].tolist() == [0, 0]
    for rule, reason in (("__import__('os').system('true')", "dunder names"), ("len(city) > 1", "calls")):
        with pytest.raises(ValueError, match=f"{reason} are not allowed"):
            PandasLogicTest()(dataset=state(FRAME), rule_logic=rule)
    with pytest.raises(TypeError):
        PandasLogicTest()(dataset=state(FRAME))


@pytest.mark.parametrize("values, threshold, outliers", [
    ([0] * 10 + [1], 3.0, [1]),            # z of the one: about 3.015
    ([0] * 9 + [1], 3.0, []),              # about 2.846
    ([7] * 6, 3.0, []),                    # no spread
    ([5.0] + [np.nan] * 4, 0.1, []),       # one value: no standard deviation
    ([0.0, 1.0, np.nan, 10.0], 1.0, [10.0]),
    ([1.0, 2.0, 3.0], 1.0, []),            # |z| equal to the threshold is no outlier
    ([True, False, False, False, False, False, False, False, False, False, False], 3.0, [True]),
])
def test_z_score_outliers_per_column(values, threshold, outliers):
    frame = pd.DataFrame({"x": values, "text": ["t"] * len(values)})
    segments, issues, summary = ZScore()(dataset=state(frame), threshold=threshold)
    assert segments is None
    assert summary["features"].tolist() == [{"x"}]
    assert summary.loc[0, "issues_found"] == len(outliers)
    assert summary.loc[0, "total_issues_tested"] == len(values) and summary.loc[0, "threshold"] == threshold
    assert list(summary.columns) == ["name", "metric", "measure", "features", "segments", "total_issues_tested",
                                     "issues_found", "threshold"]
    if outliers:
        assert issues.to_dict("records") == [{"name": "z score outlier", "feature": "x", "value": outliers}]
    else:
        assert issues.shape == (0, 0)


def test_z_score_without_numbers_and_with_unknown_settings():
    segments, issues, summary = ZScore()(dataset=state(pd.DataFrame({"t": ["a", "b"]})))
    assert segments is None and issues.shape == (0, 0) and summary.shape == (0, 0)
    with pytest.raises(TypeError, match="unexpected keyword"):
        ZScore()(dataset=state(FRAME), threshold=3.0, description="x")
