"""The example firewall on the census records: it learns outlier bounds from the training table, and
its guardian turns away a batch with impossible values while letting an ordinary batch through."""

from __future__ import annotations

from pathlib import Path

import pytest

from ovix_vantrel.core.utils import load_sample
from ovix_vantrel.engine.anomaly_detection.data_firewall import DataFirewall
from ovix_vantrel.engine.anomaly_detection.data_firewall.data_guardian import DataValidationError, ThresholdGuardian

CONFIG = Path(__file__).parents[4] / "examples" / "census_firewall.yaml"
# Left out of the example's firewall, as its README snippet leaves them out: no z-score bounds suit them.
HEAVY_TAILED = ["fnlwgt", "capital-gain", "capital-loss"]


def _example_firewall(training):
    return DataFirewall(training.drop(columns=HEAVY_TAILED), target_variable="income-per-year",
                        config_path=str(CONFIG))


@pytest.fixture(scope="module")
def learned():
    firewall = _example_firewall(load_sample("adult"))
    return firewall, firewall.run_all_from_config()


@pytest.fixture(scope="module")
def clean_batch():
    batch = load_sample("adult_test")
    ordinary = ((batch["capital-gain"] == 0) & (batch["capital-loss"] == 0) & batch["age"].between(20, 70)
                & batch["hours-per-week"].between(10, 70) & (batch["fnlwgt"] < 400_000))
    return batch[ordinary].head(500).copy()


def test_the_run_reports_every_configured_family(learned):
    _, summary = learned
    assert list(summary) == ["ZScoreTest", "DominantTypeTest", "CorrelationTest",
                             "analyze_numerical_outlier_recommendations", "analyze_type_recommendations",
                             "analyze_correlation_results", "analyze_overall_recommendations"]
    bounds = summary["ZScoreTest"]["results"]["age"]
    assert summary["analyze_numerical_outlier_recommendations"]["age"] == (
        f"For feature 'age': Minimum threshold for outliers: {bounds['lower_bound']}, "
        f"Maximum threshold for outliers: {bounds['upper_bound']}.")
    assert summary["analyze_type_recommendations"]["sex"] == (
        "Feature 'sex' has consistent type 'str'. No type-related issues detected.")
    assert set(summary["analyze_overall_recommendations"]) >= set(
        summary["analyze_numerical_outlier_recommendations"].values())


def test_the_guardian_accepts_a_clean_batch(learned, clean_batch):
    _, summary = learned
    assert len(clean_batch) == 500
    guardian = ThresholdGuardian(clean_batch)
    assert guardian.apply_recommendations(summary["analyze_numerical_outlier_recommendations"]) is None


def test_the_guardian_refuses_planted_out_of_range_values(learned, clean_batch):
    _, summary = learned
    recommendations = summary["analyze_numerical_outlier_recommendations"]
    planted = clean_batch.copy()
    planted.iloc[3, planted.columns.get_loc("age")] = 140
    planted.iloc[8, planted.columns.get_loc("hours-per-week")] = -40
    outlier_results = summary["ZScoreTest"]["results"]
    with pytest.raises(DataValidationError) as raised:
        ThresholdGuardian(planted).apply_recommendations(recommendations)
    assert str(raised.value) == (
        "Data validation failed:\n"
        f"Feature 'age' has values above the maximum threshold of {outlier_results['age']['upper_bound']}: "
        f"1 row (row {planted.index[3]!r} holds 140).\n"
        "Feature 'hours-per-week' has values below the minimum threshold of "
        f"{outlier_results['hours-per-week']['lower_bound']}: 1 row (row {planted.index[8]!r} holds -40).")


def test_the_trusted_table_passes_its_own_guardian(learned):
    firewall, summary = learned
    recommendations = summary["analyze_numerical_outlier_recommendations"]
    assert list(recommendations) == ["age", "education-num", "hours-per-week"]
    assert firewall.create_data_guardian(ThresholdGuardian, recommendations).data is firewall.data


def test_bounds_on_the_heavy_tailed_columns_would_refuse_the_trusted_table_itself():
    training = load_sample("adult")
    firewall = DataFirewall(training, target_variable="income-per-year", config_path=str(CONFIG))
    summary = firewall.run_all_from_config()
    with pytest.raises(DataValidationError) as raised:
        firewall.create_data_guardian(ThresholdGuardian, summary["analyze_numerical_outlier_recommendations"])
    assert "Feature 'capital-gain' has values above the maximum threshold of" in str(raised.value)


@pytest.mark.parametrize("seed", [0, 1, 2, 3, 4])
def test_a_random_half_of_the_trusted_table_passes_and_the_same_half_shifted_is_refused(learned, seed):
    _, summary = learned
    recommendations = summary["analyze_numerical_outlier_recommendations"]
    half = load_sample("adult").sample(frac=0.5, random_state=seed)
    assert ThresholdGuardian(half).apply_recommendations(recommendations) is None
    shifted = half.assign(age=half["age"] + 60)
    with pytest.raises(DataValidationError, match=r"^Data validation failed:\nFeature 'age' has values above the "
                                                  r"maximum threshold of [0-9.]+: [0-9]+ rows? \(row [0-9]+ holds "
                                                  r"[0-9]+, .*\)\.$"):
        ThresholdGuardian(shifted).apply_recommendations(recommendations)


def _with_flag(frame):
    # A 0/1 column whose ones are rare (about 2% of the records), as users derive them.
    flagged = frame.copy()
    flagged["born-in-mexico"] = (flagged["native-country"] == "Mexico").astype(int)
    return flagged


@pytest.fixture(scope="module")
def flagged_summary():
    return _example_firewall(_with_flag(load_sample("adult"))).run_all_from_config()


def test_a_flag_column_gets_no_bounds_so_a_clean_batch_with_its_rare_value_passes(flagged_summary, clean_batch):
    recommendations = flagged_summary["analyze_numerical_outlier_recommendations"]
    flag = flagged_summary["ZScoreTest"]["results"]["born-in-mexico"]
    assert (flag["lower_bound"], flag["upper_bound"], flag["outlier_count"]) == (None, None, 0)
    assert recommendations["born-in-mexico"] == "For feature 'born-in-mexico': No outliers detected."
    batch = _with_flag(clean_batch)
    assert batch["born-in-mexico"].sum() > 0
    assert ThresholdGuardian(batch).apply_recommendations(recommendations) is None


def test_the_example_stops_a_shifted_batch(flagged_summary, clean_batch):
    shifted = _with_flag(clean_batch)
    shifted["age"] = shifted["age"] + 60
    with pytest.raises(DataValidationError, match="Feature 'age' has values above the maximum threshold"):
        ThresholdGuardian(shifted).apply_recommendations(flagged_summary["analyze_numerical_outlier_recommendations"])


def _firewall(frame, config_file, text):
    return DataFirewall(frame, target_variable="income-per-year", config_path=config_file(text))


def test_the_example_reports_a_column_that_mixes_numbers_and_words(config_file):
    records = load_sample("adult").drop(columns=HEAVY_TAILED).head(400)
    records["age"] = records["age"].astype(object)
    records.iloc[:100, records.columns.get_loc("age")] = "unknown"
    texts = DataFirewall(records, config_path=str(CONFIG)).run_all_from_config()["analyze_type_recommendations"]
    assert texts["age"] == ("Feature 'age' has a dominant type 'int' appearing in 75.00% of the data. Consider adding "
                            "a type conformity test to ensure all values in 'age' match the 'int' type.")
    assert texts["sex"] == "Feature 'sex' has consistent type 'str'. No type-related issues detected."


def test_the_type_check_weighs_a_column_that_is_nearly_all_text(config_file):
    records = load_sample("adult").head(400)
    records.iloc[[0, 7], records.columns.get_loc("race")] = 3
    texts = _firewall(records, config_file, """
        tests: [{name: TypeCheckTest}]
        interpreters: [{name: TypeDominanceInterpreter, test: TypeCheckTest}]
        recommendations: {analyze_type_recommendations: {interpreters: [TypeDominanceInterpreter]}}
    """).run_all_from_config()["analyze_type_recommendations"]
    assert texts["race"] == (
        "Feature 'race' has a dominant type 'str' appearing in 99.50% of the data. Consider adding a type "
        "conformity test to ensure all values in 'race' match the 'str' type.")


def test_two_tests_read_by_one_interpreter_give_bounds_both_accept(config_file, clean_batch):
    training = load_sample("adult").drop(columns=HEAVY_TAILED)
    summary = _firewall(training, config_file, """
        tests:
          - {name: ZScoreTest, parameters: {threshold: 5.0}}
          - {name: MADTest, parameters: {threshold: 20.0}}
        interpreters: [{name: UnivariateThresholdInterpreter, tests: [ZScoreTest, MADTest]}]
        recommendations:
          analyze_numerical_outlier_recommendations: {interpreters: [UnivariateThresholdInterpreter]}
    """).run_all_from_config()
    zscore, mad = summary["ZScoreTest"]["results"]["age"], summary["MADTest"]["results"]["age"]
    assert zscore["upper_bound"] < 150 < mad["upper_bound"]
    recommendations = summary["analyze_numerical_outlier_recommendations"]
    assert recommendations["age"] == (
        f"For feature 'age': Minimum threshold for outliers: {max(zscore['lower_bound'], mad['lower_bound'])}, "
        f"Maximum threshold for outliers: {zscore['upper_bound']}.")
    batch = clean_batch.copy()
    batch.iloc[2, batch.columns.get_loc("age")] = 150
    with pytest.raises(DataValidationError, match=f"Feature 'age' has values above the maximum threshold of "
                                                  f"{zscore['upper_bound']}: 1 row"):
        ThresholdGuardian(batch).apply_recommendations(recommendations)


@pytest.mark.parametrize("detector, parameters", [
    ("IsolationForestFeatureDetector", "{isolation_forest_params: {contamination: 0.05, random_state: 0}}"),
    ("MahalanobisFeatureDetector", "{}"),
])
def test_bounds_of_a_detector_over_several_columns_accept_the_table_they_were_learned_on(config_file, detector,
                                                                                          parameters):
    training = load_sample("adult").drop(columns=HEAVY_TAILED)
    summary = _firewall(training, config_file, f"""
        tests: [{{name: {detector}, parameters: {parameters}}}]
        interpreters: [{{name: MultivariateFeatureAnomalyInterpreter, test: {detector}}}]
        recommendations:
          analyze_numerical_outlier_recommendations: {{interpreters: [MultivariateFeatureAnomalyInterpreter]}}
    """).run_all_from_config()
    recommendations = summary["analyze_numerical_outlier_recommendations"]
    assert recommendations["age"] == "For feature 'age': Minimum threshold for outliers: 17.0, Maximum threshold for " \
                                     "outliers: 90.0."
    assert ThresholdGuardian(training).apply_recommendations(recommendations) is None
    with pytest.raises(DataValidationError, match="Feature 'age' has values above the maximum threshold of 90.0"):
        ThresholdGuardian(training.assign(age=training["age"] + 60)).apply_recommendations(recommendations)
