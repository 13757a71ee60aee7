"""The firewall run: column typing, tests and interpreters in configured order, and the dispatch of
recommendation families."""

from __future__ import annotations

import re
from decimal import Decimal
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.engine.anomaly_detection.data_firewall import DataFirewall


@pytest.fixture
def table():
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({
        "income": rng.normal(50.0, 5.0, 200),
        "hours": rng.normal(40.0, 2.0, 200),
        "signup": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 300, 200), unit="D"),
        "city": rng.choice(["Oslo", "Lima"], 200),
    })
    frame.loc[7, "income"] = 500.0
    frame.loc[9, "signup"] = pd.Timestamp("1900-01-01")
    return frame


def test_column_typing():
    frame = pd.DataFrame({
        "age": [1, 2], "ratio": [0.5, 1.5], "flag": [True, False], "category_code": [1, 2],
        "grade": pd.Categorical([1, 2]), "name": ["a", "b"], "day": pd.to_datetime(["2020-01-01", "2020-01-02"]),
        "category_name": ["x", "y"]})
    firewall = DataFirewall(frame)
    assert firewall.numerical_features == ["age", "ratio", "flag"]
    assert firewall.categorical_features == ["category_code", "grade", "category_name"]
    assert firewall.input_features == list(frame.columns)
    assert DataFirewall(frame, input_features=["age"]).input_features == ["age"]


def test_decimal_columns_are_guarded_as_their_numbers(table, config_file):
    # A table read from a database: its NUMERIC columns hold Decimal objects.
    decimals = table.assign(income=[Decimal(str(round(value, 4))) for value in table["income"]])
    floats = decimals.assign(income=decimals["income"].astype(float))
    path = config_file("""
        tests: [{name: ZScoreTest, parameters: {threshold: 3.0}}, {name: IQRTest}]
        interpreters: [{name: UnivariateThresholdInterpreter, tests: [ZScoreTest, IQRTest]}]
        recommendations:
          analyze_numerical_outlier_recommendations: {interpreters: [UnivariateThresholdInterpreter]}
    """)
    firewall = DataFirewall(decimals, config_path=path)
    assert firewall.numerical_features == ["income", "hours"]
    bounds = firewall.run_all_from_config()["analyze_numerical_outlier_recommendations"]
    assert bounds == DataFirewall(floats, config_path=path).run_all_from_config()[
        "analyze_numerical_outlier_recommendations"]
    assert set(bounds) == {"income", "hours"}


@pytest.mark.parametrize(("arguments", "error", "message"), [
    (dict(input_features=["ghost"]), ValueError, "input_features names columns that the data do not have: 'ghost'"),
    (dict(input_features=["rato"]), ValueError, "'rato' (did you mean 'ratio'?)"),
    (dict(input_features="age"), TypeError, "input_features must be a list of column names, not the text 'age'."),
    (dict(target_variable="agee"), ValueError, "target_variable names columns that the data do not have: 'agee'"),
])
def test_the_firewall_refuses_roles_naming_no_column(arguments, error, message):
    frame = pd.DataFrame({"age": [1, 2], "ratio": [0.5, 1.5]})
    with pytest.raises(error, match=re.escape(message)):
        DataFirewall(frame, **arguments)
    with pytest.raises(TypeError, match="data must be a pandas DataFrame, not list."):
        DataFirewall([[1, 2]])


def test_the_firewall_refuses_a_table_naming_a_column_twice():
    # As pd.concat([frame, frame[["age"]]], axis=1) gives it: every test reads a column by its name.
    frame = pd.DataFrame([[1, 0.5, 1], [2, 1.5, 2]], columns=["age", "ratio", "age"])
    with pytest.raises(ValueError, match=r"^data: names the column 'age' 2 times; each column of the table is read "
                                         r"by its name: rename or drop the repeats$"):
        DataFirewall(frame)


def test_a_run_needs_a_configuration_path(table):
    with pytest.raises(ValueError) as raised:
        DataFirewall(table).run_all_from_config()
    assert str(raised.value) == "No config path supplied to interpreter."


def test_the_run_gathers_tests_then_families_and_dispatches_lists_or_results(table, config_file):
    firewall = DataFirewall(table, config_path=config_file("""
        tests:
          - {name: ZScoreTest, parameters: {threshold: 4.0}}
          - {name: DateRangeTest, parameters: {date_range_threshold_years: 5}}
        interpreters:
          - {name: UnivariateThresholdInterpreter, test: ZScoreTest}
          - {name: DateRangeInterpreter, test: DateRangeTest}
        recommendations:
          analyze_numerical_outlier_recommendations:
            display_title: Outliers
            interpreters: [UnivariateThresholdInterpreter]
          analyze_date_results: {interpreters: [DateRangeInterpreter]}
          consolidate_numerical_interpretations: {interpreters: [UnivariateThresholdInterpreter]}
    """))
    summary = firewall.run_all_from_config()
    assert list(summary) == ["ZScoreTest", "DateRangeTest", "analyze_numerical_outlier_recommendations",
                             "analyze_date_results", "consolidate_numerical_interpretations"]
    zscore = summary["ZScoreTest"]
    assert list(zscore) == ["results", "interpretations", "summary"]
    assert zscore["results"]["income"]["outlier_indices"] == [7]
    assert zscore["summary"]["income"]["outlier_count"] == 1
    assert zscore["interpretations"][0] == (True, "1 outliers detected in column 'income' using Z-Score. "
                                                  "This represents 0.50% of the total data points.")

    bounds = zscore["results"]["income"]
    assert summary["analyze_numerical_outlier_recommendations"] == {
        "income": (f"For feature 'income': Minimum threshold for outliers: {bounds['lower_bound']}, "
                   f"Maximum threshold for outliers: {bounds['upper_bound']}."),
        "hours": summary["analyze_numerical_outlier_recommendations"]["hours"]}
    date_bounds = summary["DateRangeTest"]["results"]["signup"]
    assert summary["analyze_date_results"] == [
        f"Warning: 1 outliers detected in 'signup'. Dates should be between {date_bounds['lower_bound'].date()} "
        f"and {date_bounds['upper_bound'].date()}."]
    assert list(summary["consolidate_numerical_interpretations"]) == ["income", "hours"]


def test_an_interpreter_fed_by_two_tests_keeps_the_last_results(table, config_file):
    firewall = DataFirewall(table, config_path=config_file("""
        tests: [{name: CorrelationTest, parameters: {corr_threshold: 0.0}}, {name: DominantTypeTest}]
        interpreters:
          - {name: CorrelationInterpreter, test: CorrelationTest}
          - {name: TypeDominanceInterpreter, test: DominantTypeTest}
        recommendations:
          analyze_correlation_results: {interpreters: [CorrelationInterpreter]}
          analyze_type_recommendations: {interpreters: [TypeDominanceInterpreter, TypeDominanceInterpreter]}
    """))
    summary = firewall.run_all_from_config()
    assert summary["analyze_correlation_results"][0].startswith(
        "Warning: High correlation detected between 'income' and 'hours' (Correlation: ")
    assert summary["analyze_type_recommendations"]["city"] == (
        "Feature 'city' has consistent type 'str'. No type-related issues detected.")


WINE = Path(__file__).resolve().parents[3] / "core" / "data" / "wine.csv"


def test_the_correlation_family_never_advises_removing_the_target(config_file):
    """Wine measurements whose class is read as the target: a feature that follows the class closely is a
    leak to look into, not a redundant input, and the target is never offered for removal."""
    wine = pd.read_csv(WINE)
    firewall = DataFirewall(wine, target_variable="target", config_path=config_file("""
        tests: [{name: CorrelationTest, parameters: {corr_threshold: 0.8}}]
        interpreters: [{name: CorrelationInterpreter, test: CorrelationTest}]
        recommendations:
          analyze_correlation_results: {interpreters: [CorrelationInterpreter]}
    """))
    summary = firewall.run_all_from_config()
    texts = summary["analyze_correlation_results"] + [text for _, text in summary["CorrelationTest"]["interpretations"]]
    leaks = [text for text in texts if "'target'" in text]
    assert leaks and not [text for text in texts if re.search(r"\(\w+ or target\)|\(target or \w+\)", text)]
    assert all(text.endswith("Check for potential data leakage as 'target' (target variable) is highly correlated "
                             "with flavanoids.") for text in leaks if "flavanoids" in text)
    assert any("flavanoids" in text for text in leaks)
    # Two inputs that follow each other are still offered for removal.
    assert any("Consider removing one of these features (total_phenols or flavanoids)" in text for text in texts)


_LINKS = "\n     tests: [{name: ZScoreTest}]\n     interpreters: [{name: UnivariateThresholdInterpreter, test: ZScoreTest}]"


@pytest.mark.parametrize("text, line, key, problem", [
    ("""
     tests: [{name: ZScoreTest}, {name: IQRTest}]
     interpreters: [{name: UnivariateThresholdInterpreter, test: ZScoreTest}]
     """, 2, "tests[1].name",
     "no interpreter reads the results of the test 'IQRTest'; name it under the 'test' or 'tests' of an entry of "
     "'interpreters'"),
    ("""
     tests: [{name: IQRTest}]
     interpreters:
       - {name: UnivariateThresholdInterpreter, test: ZScoreTest}
     """, 4, "interpreters[0].test",
     "the interpreter 'UnivariateThresholdInterpreter' reads the test 'ZScoreTest', which the file does not "
     "configure under 'tests'; the configured tests are: IQRTest"),
    ("""
     tests: [{name: IQRTest}]
     interpreters:
       - name: UnivariateThresholdInterpreter
         tests: [IQRTest, IQRTset]
     """, 5, "interpreters[0].tests[1]",
     "the interpreter 'UnivariateThresholdInterpreter' reads the test 'IQRTset', which the file does not configure "
     "under 'tests' (did you mean 'IQRTest'?); the configured tests are: IQRTest"),
    (_LINKS + """
     recommendations:
       analyze_numerical_outlier_recommendations: {interpreters: [UnivariateThresholdInterpreter, NoSuchInterpreter]}
     """, 5, "recommendations.analyze_numerical_outlier_recommendations.interpreters[1]",
     "the family reads the interpreter 'NoSuchInterpreter', which the file does not configure under 'interpreters'; "
     "the configured interpreters are: UnivariateThresholdInterpreter"),
    ("""
     interpreters: [{name: CorrelationInterpreter}]
     recommendations: {analyze_correlation_results: {interpreters: []}}
     """, 3, "recommendations.analyze_correlation_results.interpreters",
     "expected at least one interpreter name: the family reads its first interpreter's results"),
    ("""
     interpreters: [{name: TypeDominanceInterpreter}]
     recommendations: {analyze_type_recommendations: {interpreters: [TypeDominanceInterpreter]}}
     """, 3, "recommendations.analyze_type_recommendations.interpreters[0]",
     "the family reads the interpreter 'TypeDominanceInterpreter', which no test feeds, so it has no results to "
     "give; name a test under its 'test' or 'tests'"),
    (_LINKS + "\n     interpreters: []", 4, "interpreters",
     "the key is given twice, at line 3 and line 4; give each key once"),
    ("""
     recommendations: {analyze_date_results: }
     """, 2, "recommendations.analyze_date_results", "expected a mapping with an 'interpreters' list, got NoneType None"),
    ("""
     tests: [{name: ZScoreTest}]
     interpreters:
       - {name: UnivariateThresholdInterpreter, test: ZScoreTest}
       - {name: UnivariateThresholdInterpreter}
     """, 5, "interpreters[1].name",
     "the interpreter 'UnivariateThresholdInterpreter' is configured twice, at line 4 and line 5; configure each "
     "interpreter once and list the tests it reads under its 'tests'"),
    ("tests: [{name: ZScoreTest}]\ninterpreters: ZScoreTest", 2, "interpreters",
     "The configuration section 'interpreters' must be a list, not str 'ZScoreTest'"),
    ("- ZScoreTest", 1, "the top level",
     "the file must be a mapping with the keys 'tests', 'interpreters' and 'recommendations', not list ['ZScoreTest']"),
], ids=["test without interpreter", "interpreter's unknown test", "unknown test in a list", "family's unknown interpreter",
        "family without interpreter", "family interpreter without results", "repeated key", "family of null",
        "interpreter twice", "section of a name", "top level of a list"])
def test_file_faults_are_refused_when_the_firewall_is_made(table, config_file, text, line, key, problem):
    path = config_file(text)
    with pytest.raises(ValueError) as raised:
        DataFirewall(table, config_path=path)
    assert str(raised.value) == f"The data firewall configuration '{path}', line {line}, key {key}: {problem}."


@pytest.mark.parametrize("text", ["", "# nothing configured yet\n", "---\n"])
def test_an_empty_file_is_refused_naming_it(table, config_file, text):
    path = config_file(text)
    with pytest.raises(ValueError, match=f"^The data firewall configuration '{re.escape(path)}' is empty; it must be a "
                                         "mapping with the keys 'tests', 'interpreters' and 'recommendations'.$"):
        DataFirewall(table, config_path=path)


def test_single_result_families_read_the_first_interpreter_even_without_a_test(table, config_file):
    firewall = DataFirewall(table, config_path=config_file("""
        interpreters: [{name: DateRangeInterpreter}, {name: CorrelationInterpreter}]
        recommendations:
          analyze_date_results: {interpreters: [DateRangeInterpreter, DateRangeInterpreter]}
          analyze_numeric_range_recommendations: {interpreters: []}
    """))
    assert firewall.run_all_from_config() == {"analyze_date_results": [],
                                              "analyze_numeric_range_recommendations": []}


def test_relevant_results_match_by_substring(table):
    summary = {"DateRangeTest": 1, "ZScoreTest": 2, "analyze_date_results": 3}
    firewall = DataFirewall(table)
    assert firewall._get_relevant_results(summary, ["Range", "Score"]) == {"DateRangeTest": 1, "ZScoreTest": 2}
    assert firewall._get_relevant_results(summary, ["DateRangeInterpreter"]) == {}
    assert firewall._get_relevant_results(summary, [""]) == summary
    assert firewall._get_relevant_results(summary, []) == {}


@pytest.mark.parametrize("family, test, interpreter, receives_list", [
    ("analyze_numeric_range_recommendations", "PositiveValueTest", "NumericRangeInterpreter", True),
    ("analyze_numerical_outlier_recommendations", "DateRangeTest", "DateRangeInterpreter", True),
    ("analyze_correlation_results", "CorrelationTest", "CorrelationInterpreter", False),
    ("analyze_type_recommendations", "DominantTypeTest", "TypeDominanceInterpreter", False),
    ("analyze_date_results", "DateRangeTest", "DateRangeInterpreter", False),
    ("consolidate_numerical_interpretations", "DateRangeTest", "DateRangeInterpreter", True),
    ("analyze_overall_recommendations", "DateRangeTest", "DateRangeInterpreter", True),
])
def test_family_dispatch(table, config_file, monkeypatch, family, test, interpreter, receives_list):
    firewall = DataFirewall(table, config_path=config_file(f"""
        tests: [{{name: {test}}}]
        interpreters: [{{name: {interpreter}, test: {test}}}]
        recommendations:
          {family}: {{interpreters: [{interpreter}, {interpreter}]}}
    """))
    received = []
    monkeypatch.setattr(firewall, family, lambda argument: received.append(argument) or "done")
    summary = firewall.run_all_from_config()
    assert summary[family] == "done"
    (argument,) = received
    if receives_list:
        assert [type(chosen).__name__ for chosen in argument] == [interpreter, interpreter]
    else:
        assert argument is summary[test]["results"]
