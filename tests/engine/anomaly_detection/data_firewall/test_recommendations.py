"""Recommendation texts of the five families, the consolidation of outlier findings, and the overall list."""

from __future__ import annotations

import pandas as pd
import pytest

from ovix_vantrel.engine.anomaly_detection.data_firewall import DataFirewall
from ovix_vantrel.engine.anomaly_detection.interpreters import (
    CorrelationInterpreter, DateRangeInterpreter, MultivariateFeatureAnomalyInterpreter, NumericRangeInterpreter,
    TypeDominanceInterpreter, UnivariateThresholdInterpreter)

TABLE = pd.DataFrame({"age": [20, 30, 40, 95], "pay": [1.0, 2.0, 3.0, 4.0], "flag": [True, False, True, True],
                      "category_zip": [1, 2, 3, 4], "day": pd.to_datetime(["2020-01-01"] * 4)})


@pytest.fixture
def firewall():
    return DataFirewall(TABLE)


def filled(interpreter_class, results, *args):
    interpreter = interpreter_class(*args)
    interpreter.results = results
    return interpreter


def outlier(lower=None, upper=None, values=(), **extra):
    summary = {"outlier_count": len(values), "outlier_values": list(values), **extra}
    if lower is not None:
        summary["lower_bound"] = lower
    if upper is not None:
        summary["upper_bound"] = upper
    return summary


# ---------------------------------------------------------------- numerical outliers
@pytest.mark.parametrize("summary, text", [
    # The text states the test's own bounds, whatever outliers it found.
    (outlier(18.5, 90.0, [95]), "Minimum threshold for outliers: 18.5, Maximum threshold for outliers: 90.0."),
    (outlier(-3.25, 1e-05), "Minimum threshold for outliers: -3.25, Maximum threshold for outliers: 1e-05."),
    (outlier(3, 250, [1000]), "Minimum threshold for outliers: 3.0, Maximum threshold for outliers: 250.0."),
    ({"outlier_values": []}, "No outliers detected."),
    ({}, "No outliers detected."),
    # Bands of regularity tests carry no outlier finding: they are no thresholds.
    ({"lower_bound": 1.0, "upper_bound": 2.0, "pattern_detected": True}, "No outliers detected."),
    (outlier(float("nan"), float("nan")), "No outliers detected."),
    # Outlying rows without bounds (a detector over several columns): the range of the table learned on.
    (outlier(values=[95]), "Minimum threshold for outliers: 20.0, Maximum threshold for outliers: 95.0."),
    (outlier(values=[20, 30, 40, 95]), "Minimum threshold for outliers: 20.0, Maximum threshold for outliers: 95.0."),
])
def test_outlier_texts_state_the_bounds(firewall, summary, text):
    assert firewall.analyze_numerical_outlier_recommendations({"age": summary}) == {"age": f"For feature 'age': {text}"}


def test_outlier_texts_without_any_known_threshold(firewall):
    texts = firewall.analyze_numerical_outlier_recommendations(
        {"ghost": outlier(values=[3, -2.5, 10]), "flag": outlier(values=[True])})
    assert texts == {"ghost": "For feature 'ghost': Outliers detected, but no thresholds are known.",
                     "flag": "For feature 'flag': Outliers detected, but no thresholds are known."}


def test_consolidation_merges_findings_of_every_outlier_interpreter(firewall):
    zscore = filled(UnivariateThresholdInterpreter, {"age": outlier(0.0, 90.0, [95]), "pay": outlier(0.0, 5.0),
                                                     "category_zip": outlier(0, 3, [4])}, TABLE)
    iqr = filled(UnivariateThresholdInterpreter, {"age": outlier(10.0, 60.0, [95, 20])}, TABLE)
    features = filled(MultivariateFeatureAnomalyInterpreter, {"age": {"outlier_count": 2, "outlier_values": [1]},
                                                              "day": outlier(values=[1])}, TABLE)
    skipped = [filled(CorrelationInterpreter, {"age": outlier(values=[7])}),
               filled(NumericRangeInterpreter, {"age": outlier(values=[8])}),
               UnivariateThresholdInterpreter(TABLE)]  # never interpreted: no results yet
    consolidated = firewall.consolidate_numerical_interpretations([zscore, *skipped, iqr, features])
    assert list(consolidated) == ["age", "pay"]
    assert consolidated["age"] == {"outlier_count": 5, "outlier_values": [95, 20, 1], "lower_bound": 10.0,
                                   "upper_bound": 60.0}
    assert zscore.results["age"] == outlier(0.0, 90.0, [95])  # the interpreters' own findings stay as they were
    assert firewall.analyze_numerical_outlier_recommendations([zscore, iqr])["age"] == (
        "For feature 'age': Minimum threshold for outliers: 10.0, Maximum threshold for outliers: 60.0.")


def test_consolidation_needs_a_count_to_add_to(firewall):
    first = filled(UnivariateThresholdInterpreter, {"age": {"outlier_values": [95]}}, TABLE)
    second = filled(UnivariateThresholdInterpreter, {"age": outlier(values=[95])}, TABLE)
    assert list(firewall.consolidate_numerical_interpretations([first])) == ["age"]
    with pytest.raises(KeyError):
        firewall.consolidate_numerical_interpretations([first, second])


@pytest.mark.parametrize("argument", [[], (filled(UnivariateThresholdInterpreter, {"age": outlier(1, 2)}, TABLE),)])
def test_outlier_analyzer_on_nothing_to_consolidate(firewall, argument):
    assert firewall.analyze_numerical_outlier_recommendations(argument) == {}


# ---------------------------------------------------------------- correlations
CORRELATIONS = {"correlations": [
    {"columns": ("a", "b"), "correlation_value": -0.95, "warning": True},
    {"columns": ("a", "c"), "correlation_value": 0.5, "warning": False},
    {"columns": ("b", "c"), "correlation_value": 0.2},
    {"columns": ("c", "d"), "correlation_value": 0.9, "warning": 1},
]}


def correlation_text(col1, col2, value):
    return (f"Warning: High correlation detected between '{col1}' and '{col2}' (Correlation: {value}). Consider "
            f"removing one of these features ({col1} or {col2}) from the input features to avoid redundancy.")


def test_correlation_texts(firewall):
    expected = [correlation_text("a", "b", "-0.950"), correlation_text("c", "d", "0.900")]
    assert firewall.analyze_correlation_results(CORRELATIONS) == expected
    # Of several interpreters, the last one's results count.
    interpreters = [filled(CorrelationInterpreter, {"correlations": []}), filled(CorrelationInterpreter, CORRELATIONS)]
    assert firewall.analyze_correlation_results(interpreters) == expected
    assert firewall.analyze_correlation_results(interpreters[1]) == expected
    assert firewall.analyze_correlation_results([]) == []


@pytest.mark.parametrize("pair, error", [
    ({"columns": ("a", "b", "c"), "correlation_value": 0.1}, ValueError),
    ({"columns": ("a", "b")}, KeyError),
    ({"correlation_value": 0.99, "warning": True}, KeyError),
])
def test_correlation_pairs_that_cannot_be_read(firewall, pair, error):
    with pytest.raises(error):
        firewall.analyze_correlation_results({"correlations": [pair]})


# ---------------------------------------------------------------- types
@pytest.mark.parametrize("info, text", [
    ({"is_mixed_type": True, "dominant_type": "int", "dominant_type_percentage": 85.5},
     "Feature 'f' has a dominant type 'int' appearing in 85.50% of the data. Consider adding a type conformity "
     "test to ensure all values in 'f' match the 'int' type."),
    ({"is_mixed_type": True, "dominant_type": "int", "dominant_type_percentage": 70, "unique_types": ["int", "str"]},
     "Feature 'f' has mixed types: ['int', 'str']. The data types are fairly balanced, consider treating 'f' as a "
     "categorical variable."),
    ({"is_mixed_type": False, "dominant_type": "float", "dominant_type_percentage": 99.0},
     "Feature 'f' has consistent type 'float'. No type-related issues detected."),
    ({}, "Feature 'f' has consistent type 'None'. No type-related issues detected."),
    # The dominance test counts its dominant type among all values: fewer than all is a mixed column.
    ({"dominant_type": "int", "dominant_type_count": 300, "total_values": 400, "dominant_type_percentage": 75.0,
      "unique_types": ["int", "str"]},
     "Feature 'f' has a dominant type 'int' appearing in 75.00% of the data. Consider adding a type conformity "
     "test to ensure all values in 'f' match the 'int' type."),
    ({"dominant_type": "int", "dominant_type_count": 5, "total_values": 10, "dominant_type_percentage": 50.0,
      "unique_types": ["int", "str"]},
     "Feature 'f' has mixed types: ['int', 'str']. The data types are fairly balanced, consider treating 'f' as a "
     "categorical variable."),
    ({"dominant_type": "int", "dominant_type_count": 10, "total_values": 10, "dominant_type_percentage": 100.0},
     "Feature 'f' has consistent type 'int'. No type-related issues detected."),
    # The type check names its primary type and that type's share.
    ({"primary_type": "str", "is_mixed_type": True, "unique_types": ["int", "str"], "mixed_percentage": 0.995,
      "primary_type_percentage": 99.5},
     "Feature 'f' has a dominant type 'str' appearing in 99.50% of the data. Consider adding a type conformity "
     "test to ensure all values in 'f' match the 'str' type."),
])
def test_type_texts(firewall, info, text):
    assert firewall.analyze_type_recommendations({"f": info}) == {"f": text}


def test_type_results_of_several_interpreters_merge_with_the_later_winning(firewall):
    first = filled(TypeDominanceInterpreter, {"a": {"dominant_type": "int"}, "b": {"dominant_type": "str"}}, TABLE)
    second = filled(TypeDominanceInterpreter, {"b": {"dominant_type": "float"}, "c": {}}, TABLE)
    texts = firewall.analyze_type_recommendations([first, second])
    assert list(texts) == ["a", "b", "c"]
    assert "'float'" in texts["b"]


@pytest.mark.parametrize("operation", ["analyze_correlation_results", "analyze_type_recommendations",
                                       "analyze_date_results"])
@pytest.mark.parametrize("argument, name", [
    ([UnivariateThresholdInterpreter(TABLE)], "UnivariateThresholdInterpreter"),
    ((DateRangeInterpreter(),), "tuple"),
])
def test_interpreters_without_results_are_named(firewall, operation, argument, name):
    with pytest.raises(AttributeError) as raised:
        getattr(firewall, operation)(argument)
    assert str(raised.value) == f"The provided interpreter '{name}' does not have a 'results' attribute."


# ---------------------------------------------------------------- dates
def test_date_texts(firewall):
    results = {
        "signup": {"outlier_count": 2, "lower_bound": pd.Timestamp("1995-03-04 13:30"),
                   "upper_bound": pd.Timestamp("2025-03-04")},
        "quiet": {"outlier_count": 0, "lower_bound": pd.Timestamp("2000-01-01"),
                  "upper_bound": pd.Timestamp("2001-01-01")},
        "none": {},
    }
    assert firewall.analyze_date_results(results) == [
        "Warning: 2 outliers detected in 'signup'. Dates should be between 1995-03-04 and 2025-03-04."]
    with pytest.raises(KeyError):
        firewall.analyze_date_results({"signup": {"outlier_count": 1}})


# ---------------------------------------------------------------- numeric ranges and the overall list
def test_numeric_range_texts_come_from_the_interpreter(firewall):
    interpreter = filled(NumericRangeInterpreter, {"age": {"min_value": 1, "max_value": 9}, "pay": {"all_positive": True}})
    assert firewall.analyze_numeric_range_recommendations(interpreter) == [
        "Values in column 'age' are within the range [1, 9]. Consider filtering out values outside this range or "
        "setting new bounds if appropriate.",
        "All values in column 'pay' are positive. Consider using a cutoff threshold of >0."]
    assert firewall.analyze_overall_recommendations([interpreter]) == \
        firewall.analyze_numeric_range_recommendations([interpreter])
    with pytest.raises(AttributeError):
        firewall.analyze_numeric_range_recommendations((interpreter,))


def test_overall_recommendations_in_family_order(firewall):
    class LaterDates(DateRangeInterpreter):
        pass

    outliers = filled(UnivariateThresholdInterpreter, {"age": outlier(0, 90, [95]), "pay": outlier(0, 3.5, [4.0])},
                      TABLE)
    correlation = filled(CorrelationInterpreter, {"correlations": CORRELATIONS["correlations"][:1]})
    ignored_correlation = filled(CorrelationInterpreter, CORRELATIONS)
    dates = filled(LaterDates, {"day": {"outlier_count": 1, "lower_bound": pd.Timestamp("2000-01-01"),
                                        "upper_bound": pd.Timestamp("2030-01-01")}})
    assert firewall.analyze_overall_recommendations([dates, correlation, outliers, ignored_correlation]) == [
        "For feature 'age': Minimum threshold for outliers: 0.0, Maximum threshold for outliers: 90.0.",
        "For feature 'pay': Minimum threshold for outliers: 0.0, Maximum threshold for outliers: 3.5.",
        correlation_text("a", "b", "-0.950"),
        "Warning: 1 outliers detected in 'day'. Dates should be between 2000-01-01 and 2030-01-01.",
    ]
    assert firewall.analyze_overall_recommendations([]) == []
    with pytest.raises(AttributeError):
        firewall.analyze_overall_recommendations([outliers, TypeDominanceInterpreter(TABLE)])
