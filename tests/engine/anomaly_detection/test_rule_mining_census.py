"""Mining the census table end to end with the real NiaARM and NiaPy."""

import logging
import textwrap
import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets.conditions import rule_mask
from ovix_vantrel.core.utils import _get_sample_data_path, load_sample
from ovix_vantrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine, antecedent_coverage
from ovix_vantrel.engine.implementations.ovix_tests.python.data_patterns_logic import PandasLogicTest
from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner
from ovix_vantrel.engine.implementations.test_recommenders.anomaly_detection_test_recommender import (
    AnomalyDetectionTestRecommender,
)

CENSUS = _get_sample_data_path() / "adult.csv"
PLANTED_SOURCE = f"""
import numpy as np
import pandas as pd
census = pd.read_csv({str(CENSUS)!r}).head(3000)
census = census[["age", "sex", "relationship", "hours-per-week", "workclass"]].copy()
census["shift"] = np.where(census["hours-per-week"] >= 40, "full", "part")
"""


@pytest.fixture(scope="module")
def planted():
    namespace: dict = {}
    exec(textwrap.dedent(PLANTED_SOURCE), namespace)
    return namespace["census"]


def _assert_rules_hold(frame, engine, tests):
    assert len(tests) <= 9
    for rule, test in zip(engine.rules, tests):
        holds = rule_mask(frame, test.parameters["rule_logic"])
        assert holds.mean() >= rule.support
        _, _, summary = PandasLogicTest()(type("State", (), {"dataframe": frame})(),
                                          rule_logic=test.parameters["rule_logic"])
        assert summary.iloc[0]["issues_found"] == int((~holds).sum())


def test_a_fixed_seed_finds_the_planted_rule(planted, capsys, caplog):
    engine = RuleEngine(dataframe=planted, random_seed=42)
    with caplog.at_level(logging.INFO, logger=engine.logger.name):
        tests = engine.generate_expectations(min_confidence_threshold=0.9, min_support_threshold=0.05)
    # Each new best rule of the search is logged, never printed.
    assert capsys.readouterr().out == ""
    progress = [float(r.getMessage().split(",")[0].removeprefix("Fitness: "))
                for r in caplog.records if r.getMessage().startswith("Fitness: ")]
    assert progress and progress == sorted(set(progress))
    assert "Support: " in caplog.text and "Confidence: " in caplog.text
    found = [(str(r.antecedent[0]), str(r.consequent[0])) for r in engine.rules]
    assert ("hours-per-week([1, 27])", "shift(part)") in found
    assert [t.name for t in tests] == ["pandas_logic_test"] * len(tests)
    _assert_rules_hold(planted, engine, tests)


def test_mining_the_whole_census_with_the_recommender_thresholds():
    frame = load_sample("adult")
    engine = RuleEngine(dataframe=frame)
    tests = engine.generate_expectations(min_confidence_threshold=0.9, min_support_threshold=0.05)
    assert isinstance(tests, list)
    assert all(r.support >= 0.05 and r.confidence >= 0.9 for r in engine.rules)
    _assert_rules_hold(frame, engine, tests)
    # The run-time estimate reads the mined table's shape.
    expected = engine.predict_execution_time({"num_samples": len(frame), "num_features": frame.shape[1],
                                              **engine.algorithm_params})
    assert engine.estimated_time == expected


def test_the_recommender_offers_the_mined_tests_of_a_scanned_frame():
    result = DebuggerCodeScanner().scan_code(textwrap.dedent(PLANTED_SOURCE))
    (state,) = [s for s in result.values if "census" in s.names and "shift" in s.dataframe.columns]
    tests = AnomalyDetectionTestRecommender(None).recommend(state)
    logic = [t.parameters["rule_logic"] for t in tests]
    assert "not ((1 <= `hours-per-week` <= 27)) or ((`shift` == 'part'))" in logic
    assert all(t.parameters["dataset"] == state.object_id for t in tests)
    # The recommended tests pass on the frame they were mined from.
    assert [_issues_found(test, state.dataframe) for test in tests] == [0] * len(tests)


def test_integer_categories_are_written_as_the_tables_own_integers(planted):
    frame = pd.concat([planted] * 2, ignore_index=True)
    frame["grade"] = np.where(frame["shift"] == "full", 1, 2).astype("int64")
    engine = RuleEngine(dataframe=frame, random_seed=42)
    _, cleaned, _ = engine.generate_expectations(debugging=True)
    grades = [f.categories for r in cleaned for f in [*r.antecedent, *r.consequent] if f.name == "grade"]
    assert grades and all(isinstance(c, int) for categories in grades for c in categories)
    assert frame["grade"].dtype == np.int64


def test_a_run_over_the_time_limit_warns_and_returns_nothing(planted):
    engine = RuleEngine(dataframe=planted)
    with pytest.warns(RuntimeWarning, match="^Time threshold exceeded; returning empty.$"):
        assert engine.generate_expectations(time_threshold=0.05, debugging=True) == ([], [], [])
    assert engine.rules is None and engine.estimated_time == 0.1


def test_an_unknown_algorithm_is_refused(planted):
    with pytest.raises(ValueError, match="^Algorithm 'Nope' not supported.$"):
        RuleEngine(dataframe=planted, algorithm_name="Nope").generate_expectations()


def test_a_column_whose_name_holds_a_backquote_is_left_out(planted, caplog):
    frame = planted.assign(**{"odd`name": planted["shift"]})
    engine = RuleEngine(dataframe=frame, random_seed=42)
    with caplog.at_level(logging.INFO):
        _, cleaned, _ = engine.generate_expectations(debugging=True)
    assert "odd`name" in caplog.text
    assert all(f.name != "odd`name" for r in cleaned for f in [*r.antecedent, *r.consequent])


def test_antecedent_coverage_is_the_share_of_rows_some_rule_applies_to(planted):
    from niaarm import Feature, Rule
    young = Rule([Feature("age", "int", 17, 30)], [])
    part = Rule([Feature("shift", "cat", categories=["part"])], [])
    expected = ((planted["age"] <= 30) | (planted["shift"] == "part")).mean()
    assert antecedent_coverage([young, part], planted) == pytest.approx(expected)
    assert antecedent_coverage([], planted) == 0.0


MINED_COLUMNS = ["age", "sex", "relationship", "hours-per-week", "education-num", "race"]


def _issues_found(test, frame):
    # As the test runner calls it: the recommended test's "dataset" names the state it is given.
    parameters = {key: value for key, value in test.parameters.items() if key != "dataset"}
    _, _, summary = PandasLogicTest()(type("State", (), {"dataframe": frame})(), **parameters)
    return int(summary.iloc[0]["issues_found"])


LEARNT = 2000


@pytest.fixture(scope="module")
def census_rule_set():
    census = load_sample("adult")[MINED_COLUMNS]
    engine = RuleEngine(dataframe=census.iloc[:LEARNT])
    tests = engine.generate_expectations()
    return census, engine, tests


def test_the_mined_tests_keep_the_confidence_and_support_of_their_rules(census_rule_set):
    _, engine, tests = census_rule_set
    assert tests and len(tests) == len(engine.rules)
    for rule, test in zip(engine.rules, tests):
        assert test.description.endswith(f"Confidence: {rule.confidence}, Support: {rule.support}.")
        # Only a rule of confidence 1 asks every row to keep it.
        assert ("confidence" in test.parameters) == (rule.confidence < 1)
        if rule.confidence < 1:
            assert test.parameters["confidence"] == rule.confidence
            assert test.parameters["mined_rows"] == rule.antecedent_count


# The census sample holds one wife recorded as a man, in row 4140: the samples around it are not clean.
@pytest.mark.parametrize("start", [0, LEARNT, 3 * LEARNT, 4 * LEARNT],
                         ids=["the learning table", "clean sample 1", "clean sample 2", "clean sample 3"])
def test_a_mined_rule_set_passes_on_its_table_and_on_clean_samples_like_it(census_rule_set, start):
    census, _, tests = census_rule_set
    assert [_issues_found(test, census.iloc[start:start + LEARNT]) for test in tests] == [0] * len(tests)


def test_the_one_wife_recorded_as_a_man_breaks_the_rule_that_wives_are_women(census_rule_set):
    census, _, tests = census_rule_set
    (wives,) = [test for test in tests if "relationship" in test.parameters["rule_logic"]
                and "confidence" not in test.parameters]
    assert _issues_found(wives, census.iloc[2 * LEARNT:3 * LEARNT]) == 1


def _shuffled(frame, columns, seed=0):
    rng = np.random.default_rng(seed)
    return frame.assign(**{column: rng.permutation(frame[column].to_numpy()) for column in columns})


@pytest.mark.parametrize("corrupt, touched", [
    (lambda frame: _shuffled(frame, ["relationship"]), "relationship"),
    (lambda frame: frame.assign(sex=np.where(np.arange(len(frame)) % 2 == 0, "Male", frame["sex"])), "sex"),
], ids=["relationships shuffled", "half the people called men"])
def test_a_mined_rule_that_holds_clearly_less_often_fails(census_rule_set, corrupt, touched):
    census, _, tests = census_rule_set
    frame = corrupt(census.iloc[LEARNT:2 * LEARNT])
    expecting = [test for test in tests if touched in test.description]
    assert expecting and any(_issues_found(test, frame) > 0 for test in expecting)


def test_rules_of_columns_shuffled_apart_are_not_offered(census_rule_set):
    """Unrelated columns still give rules of high support and confidence (a consequent that holds on
    most rows holds on most rows of any antecedent); none of them is a test of this table."""
    census, engine, tests = census_rule_set
    # The rules offered on the real table ask more than unrelated columns give, so shuffling fails each.
    unrelated = _shuffled(census.iloc[LEARNT:2 * LEARNT], MINED_COLUMNS, seed=3)
    assert tests and all(_issues_found(test, unrelated) > 0 for test in tests)
    apart = RuleEngine(dataframe=_shuffled(census.iloc[:LEARNT], MINED_COLUMNS, seed=4))
    assert apart.generate_expectations() == [] and apart.rules == []
