"""The built-in tests on scanned frames: data patterns and z-score outliers, and their table."""

from __future__ import annotations

import logging
import math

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


def _graded(holding, selected=10):
    """Rows of grade 1 (the antecedent) of which the first ``holding`` have a price within 10 to 20,
    and three rows of grade 2 that the rule does not speak of."""
    prices = [15.0] * holding + [99.0] * (selected - holding) + [99.0] * 3
    return pd.DataFrame({"grade": [1] * selected + [2] * 3, "price": prices})


MINED_RULE = {"rule_logic": "not ((`grade` == 1)) or ((10.0 <= `price` <= 20.0))", "antecedent_logic": "(`grade` == 1)"}


@pytest.mark.parametrize("holding, parameters, least, violating", [
    # The learning table itself: 8 of 10, as the confidence said.
    (8, dict(confidence=0.8), 0.8 - 0.05 - 3 * math.sqrt(0.8 * 0.2 / 10), 0),
    (4, dict(confidence=0.8), 0.8 - 0.05 - 3 * math.sqrt(0.8 * 0.2 / 10), 0),   # 0.4 >= 0.3705
    (3, dict(confidence=0.8), 0.8 - 0.05 - 3 * math.sqrt(0.8 * 0.2 / 10), 7),   # 0.3 < 0.3705: every break counts
    # The confidence was itself measured on 10 mined rows: the two shares' spread adds up.
    # 3 of 10 now passes (0.3 >= 0.2133), 2 of 10 still fails.
    (3, dict(confidence=0.8, mined_rows=10), 0.8 - 0.05 - 3 * math.sqrt(0.8 * 0.2 * (1 / 10 + 1 / 10)), 0),
    (2, dict(confidence=0.8, mined_rows=10), 0.8 - 0.05 - 3 * math.sqrt(0.8 * 0.2 * (1 / 10 + 1 / 10)), 8),
    (6, dict(confidence=0.8, margin=0.0), 0.8 - 3 * math.sqrt(0.8 * 0.2 / 10), 0),
    # A rule of confidence 1 (or one without a confidence) must hold on every row.
    (9, dict(confidence=1.0), 1.0, 1),
    (9, {}, 1.0, 1),
])
def test_a_mined_rule_is_held_to_its_confidence_among_the_rows_its_antecedent_selects(holding, parameters, least,
                                                                                       violating):
    frame = _graded(holding)
    segments, issues, summary = PandasLogicTest()(dataset=state(frame), **MINED_RULE, **parameters)
    assert summary.loc[0, ["total_issues_tested", "issues_found"]].tolist() == [13, violating]
    assert summary.loc[0, "threshold"] == (pytest.approx(least), 1.0)
    assert len(issues) == violating
    if violating:
        assert [record.split(",")[0] for record in issues["record"]] == [f"({row}" for row in range(holding, 10)]


def test_a_rule_whose_antecedent_selects_no_row_passes():
    frame = _graded(0, selected=0)
    _, issues, summary = PandasLogicTest()(dataset=state(frame), **MINED_RULE, confidence=0.5)
    assert issues.empty and summary.loc[0, "issues_found"] == 0


@pytest.mark.parametrize("parameters, message", [
    (dict(rule_logic=MINED_RULE["rule_logic"], confidence=0.8),
     "^antecedent_logic: a rule of a confidence below 1 needs the condition of its antecedent"),
    (dict(MINED_RULE, confidence=1.5), r"^confidence: expected a share from 0 to 1, got 1\.5$"),
    (dict(MINED_RULE, confidence="high"), "^confidence: expected a share from 0 to 1, got 'high'$"),
    (dict(MINED_RULE, confidence=0.8, margin=-0.1), r"^margin: expected a share from 0 to 1, got -0\.1$"),
    (dict(MINED_RULE, confidence=0.8, mined_rows=0), "^mined_rows: expected a positive whole number of rows, got 0$"),
])
def test_confidence_arguments_that_mean_nothing_are_refused_naming_them(parameters, message):
    with pytest.raises(ValueError, match=message):
        PandasLogicTest()(dataset=state(_graded(8)), **parameters)


@pytest.mark.parametrize("values, threshold, outliers", [
    ([2] * 10 + [3], 3.0, [3]),            # z of the three: about 3.015
    ([2] * 9 + [3], 3.0, []),              # about 2.846
    ([7] * 6, 3.0, []),                    # no spread
    ([5.0] + [np.nan] * 4, 0.1, []),       # one value: no standard deviation
    ([0.0, 1.0, np.nan, 10.0], 1.0, [10.0]),
    ([1.0, 2.0, 3.0], 1.0, []),            # |z| equal to the threshold is no outlier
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


@pytest.mark.parametrize("flag", [
    [0] * 10 + [1],                              # a one-hot column: its rare one lies 3 deviations out
    [True] + [False] * 10,
    [0.0] * 10 + [1.0, np.nan],
], ids=["one-hot", "truth values", "float flag with a gap"])
def test_a_0_1_column_holds_classes_that_no_z_score_judges(flag):
    frame = pd.DataFrame({"flag": flag, "x": [2.0] * (len(flag) - 1) + [3.0]})
    _, issues, summary = ZScore()(dataset=state(frame), threshold=1.0)
    assert summary["features"].tolist() == [{"x"}]
    assert issues["feature"].tolist() == ["x"]


def test_z_score_without_numbers_and_with_unknown_settings():
    segments, issues, summary = ZScore()(dataset=state(pd.DataFrame({"t": ["a", "b"]})))
    assert segments is None and issues.shape == (0, 0) and summary.shape == (0, 0)
    with pytest.raises(TypeError, match="unexpected keyword"):
        ZScore()(dataset=state(FRAME), threshold=3.0, description="x")
