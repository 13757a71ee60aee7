import pandas as pd
import pytest

from ovix_vantrel.engine.anomaly_detection.detectors.univariate_tests import PositiveValueTest
from ovix_vantrel.engine.anomaly_detection.interpreters.interpreters import (
    BaseInterpreter, CorrelationInterpreter, DateRangeInterpreter, MissingValuesInterpreter,
    MultivariateFeatureAnomalyInterpreter, NumericRangeInterpreter, TypeDominanceInterpreter,
    UnivariateThresholdInterpreter)
from ovix_vantrel.engine.entities.test_config import Category, EntityTest

IQR_X = {"test": "IQR Test", "outlier_count": 3, "lower_bound": 1.5, "upper_bound": 9.0,
         "outlier_indices": [4, 9, 17], "outlier_values": [12.0, 15.5, -3.0]}


def rows(n):
    return pd.DataFrame({"x": range(n)})


def test_base_interpreter_state_is_per_object():
    first, second = BaseInterpreter(), BaseInterpreter(rows(1))
    assert first.results == {} and first.results is not second.results and first.data is None


def test_threshold_worked_example():
    interpreter = UnivariateThresholdInterpreter(rows(200))
    results = {"x": IQR_X}
    interpretations, summary = interpreter.interpret(results)
    assert interpretations == [(True, "3 outliers detected in column 'x' using IQR Test. "
                                      "This represents 1.50% of the total data points.")]
    assert summary["x"] == {"outlier_count": 3, "outlier_percentage": 1.5, "outlier_indices": [4, 9, 17],
                            "outlier_values": [12.0, 15.5, -3.0]}
    (record,) = interpreter.expectations
    assert list(record) == ["name", "type", "parameters", "description", "number_of_datasets_required",
                            "number_of_models_required", "feature_type", "category", "version", "active"]
    assert record["parameters"] == {"column": "x", "min_value": 1.5, "max_value": 9.0, "mostly": 0.985,
                                    "strict_min": False, "strict_max": False}
    assert record["description"] == "Expect column 'x' values to be between 1.5 and 9.0 based on IQR Test."
    assert interpreter.results is results
    test = EntityTest.model_validate(record)
    assert test.alias == "expect_column_values_to_be_between" and test.category is Category.GREAT_EXPECTATIONS


@pytest.mark.parametrize("minimum, records", [(2.0, 0), (1.5, 1)])
def test_threshold_minimum_share_is_inclusive(minimum, records):
    interpreter = UnivariateThresholdInterpreter(rows(200))
    assert len(interpreter.interpret({"x": IQR_X}, min_outlier_percentage=minimum, return_expectations_only=True)) == records


@pytest.mark.parametrize("result, decision, text, mostly", [
    ({"test": "IQR Test", "outlier_count": 0, "lower_bound": 1, "upper_bound": 2}, False,
     "No outliers detected in column 'x' using IQR Test.", 1.0),
    ({"outlier_count": 1, "lower_bound": 1, "upper_bound": 2}, True,
     "1 outliers detected in column 'x' using Univariate Test. This represents 33.33% of the total data points.",
     0.6666666666666667),
    ({"test": "Median MAD", "test_type": "regularity", "pattern_detected": True, "occurence": 1.0,
      "lower_bound": 1.5, "upper_bound": 4.5}, True, "Pattern detected in column 'x' using Median MAD.", 1.0),
    ({"test": "Positive Value", "test_type": "regularity", "pattern_detected": True, "occurence": 0.8,
      "lower_bound": 0, "upper_bound": None}, False, "No clear pattern detected in column 'x' using Positive Value.",
     None),
    ({"test": "P", "test_type": "regularity", "pattern_detected": True, "occurence": 0.9}, True,
     "Pattern detected in column 'x' using P.", None),
])
def test_threshold_paths(result, decision, text, mostly):
    interpreter = UnivariateThresholdInterpreter(rows(3))
    interpretations, _ = interpreter.interpret({"x": result})
    assert interpretations == [(decision, text)]
    assert [r["parameters"]["mostly"] for r in interpreter.expectations] == ([] if mostly is None else [mostly])


def test_threshold_edge_cases():
    interpreter = UnivariateThresholdInterpreter(rows(200))
    assert interpreter.interpret({}) == ([], {}) and interpreter.expectations == []
    assert interpreter.interpret({"t": {"primary_type": "int", "is_mixed_type": True}, "n": 3}) == ([], {})
    (record,) = interpreter.interpret({"x": {"test": "IQR Test", "outlier_count": 0, "upper_bound": 9.0}},
                                      return_expectations_only=True)
    assert record["description"] == "Expect column 'x' values to be between None and 9.0 based on IQR Test."
    first = interpreter.expectations
    assert interpreter.interpret({}, return_expectations_only=True) == [] and first == [record]
    # A table without rows has no share to compute: no record, no division by zero.
    empty = UnivariateThresholdInterpreter(rows(0))
    interpretations, summary = empty.interpret({"x": {"outlier_count": 0, "lower_bound": 1, "upper_bound": 2}})
    assert empty.expectations == [] and summary["x"]["outlier_percentage"] == 0.0


def test_numeric_range_interpreter():
    results = {"p": {"all_positive": True, "min_value": 1, "max_value": 2}, "n": {"all_positive": False},
               "r": {"min_value": 0, "max_value": 5}, "d": {"min_value": 1}, "skip": 4}
    interpretations, summary = NumericRangeInterpreter().interpret(results)
    assert summary == {"p": {"all_positive": True, "recommendation": ">0"}, "n": {"all_positive": False},
                       "r": {"min_value": 0, "max_value": 5, "recommendation": "[0, 5]"},
                       "d": {"min_value": -10, "max_value": 10, "recommendation": "[-10, 10]"}}
    assert [text for _, text in interpretations] == [
        "All values in column 'p' are positive. Consider using a cutoff threshold of >0.",
        "Values in column 'r' are within the range [0, 5]. Consider filtering out values outside this range or "
        "setting new bounds if appropriate.",
        "No 'all_positive' attribute or explicit min/max range found for column 'd'. Assuming default range of "
        "(-10, 10). Consider validating or setting specific range bounds."]


@pytest.mark.parametrize("values, positive", [
    ([17, 39, 50, 90], True),           # ages: every value above zero
    ([0.5] * 19 + [-1.0], False),       # 95% positive: the test's pattern, yet a cutoff at 0 refuses a row
    ([0, 0, 0, 2174], False),           # capital gains: mostly zero
])
def test_numeric_range_interpreter_reads_the_positive_value_test(values, positive):
    results = PositiveValueTest().run_test(pd.DataFrame({"age": values}))
    interpretations, summary = NumericRangeInterpreter().interpret(results)
    assert summary["age"]["all_positive"] is positive and "min_value" not in summary["age"]
    texts = [text for _, text in interpretations]
    assert texts == (["All values in column 'age' are positive. Consider using a cutoff threshold of >0."]
                     if positive else [])


@pytest.mark.parametrize("percentage, threshold, dominant", [(80.0, 0.8, True), (79.99, 0.8, False),
                                                             (57.0, 0.57, True)])
def test_type_dominance_threshold(percentage, threshold, dominant):
    interpreter = TypeDominanceInterpreter(rows(1))
    (decision, _), = interpreter.interpret({"a": {"dominant_type": "int", "dominant_type_percentage": percentage}},
                                           mostly_threshold=threshold)[0]
    assert decision is dominant and len(interpreter.expectations) == dominant


def test_type_dominance_texts_and_record():
    interpreter = TypeDominanceInterpreter(rows(1))
    interpretations, summary = interpreter.interpret({"a": {"dominant_type": "int", "dominant_type_percentage": 95.0},
                                                      "b": {"dominant_type": "", "dominant_type_percentage": 100.0},
                                                      "c": {}})
    assert interpretations == [(True, "Column 'a' has a dominant type 'int', representing 95.00% of the data."),
                               (False, "Column 'b' has no dominant type exceeding the mostly threshold."),
                               (False, "Column 'c' has no dominant type exceeding the mostly threshold.")]
    assert summary["c"] == {"dominant_type": None, "dominant_type_percentage": 0}
    (record,) = interpreter.expectations
    assert record["parameters"] == {"column": "a", "type_list": ["int"]}
    assert record["description"] == "Expect column 'a' to contain values of type 'int' based on Dominant Type Test."


def test_date_range_interpreter():
    late = pd.Timestamp("2031-05-02")
    base = {"median_date": pd.Timestamp("2000-01-01"), "lower_bound": pd.Timestamp("1970-01-08"),
            "upper_bound": pd.Timestamp("2029-12-24")}
    interpretations, summary = DateRangeInterpreter().interpret({
        "d": {**base, "outlier_values": [late, late, pd.Timestamp("1960-01-01")]},
        "e": {**base, "outlier_values": [], "outlier_count": 5}, "f": {"x": 1}})
    assert interpretations[0][0] is True and interpretations[0][1].startswith(
        "3 date outliers detected in column 'd' outside the range of 1970-01-08 to 2029-12-24. "
        "Unique outlier values: [")
    assert "Timestamp('2031-05-02 00:00:00')" in interpretations[0][1]
    assert interpretations[1] == (False, "No date outliers detected in column 'e' within the range of 1970-01-08 "
                                         "to 2029-12-24.")
    assert list(summary) == ["d", "e"] and len(summary["d"]["unique_outlier_values"]) == 2


def test_date_range_interpreter_on_a_column_without_dates():
    missing = {"median_date": pd.NaT, "lower_bound": pd.NaT, "upper_bound": pd.NaT, "outlier_values": []}
    (interpretation,), _ = DateRangeInterpreter().interpret({"d": missing})
    assert interpretation == (False, "No date outliers detected in column 'd' within the range of NaT to NaT.")


def test_missing_values_interpreter():
    interpreter = MissingValuesInterpreter(rows(2))
    interpretations, summary = interpreter.interpret({"a": {"no_missing_values": True, "missing_count": 0},
                                                      "b": {"no_missing_values": False, "missing_count": 4}})
    assert interpretations == [(True, "Column 'a' has no missing values."), (False, "Column 'b' has 4 missing values.")]
    (record,) = interpreter.expectations
    assert list(record) == ["name", "type", "parameters", "number_of_datasets_required", "number_of_models_required",
                            "description", "feature_type", "category", "version", "active"]
    assert (record["name"], record["parameters"], record["description"]) == (
        "expect_column_values_to_not_be_null", {"column": "a"}, "Expect the column values to not be null.")


@pytest.mark.parametrize("target, features, suffix", [
    (None, None, ""),
    (None, ["a", "b"], " Consider removing one of these features (a or b) from the input features to avoid redundancy."),
    ("b", None, " Check for potential data leakage as 'b' (target variable) is highly correlated with a."),
    # The target is never an input to remove, whatever the input features list.
    ("b", ["a", "b"], " Check for potential data leakage as 'b' (target variable) is highly correlated with a."),
    ("c", ["a", "b"], " Consider removing one of these features (a or b) from the input features to avoid redundancy."),
])
def test_correlation_interpreter(target, features, suffix):
    results = {"correlations": [{"columns": ("a", "b"), "correlation_value": 0.95432, "warning": True},
                                {"columns": ("a", "c"), "correlation_value": 0.1, "warning": False}]}
    interpreter = CorrelationInterpreter()
    interpretations, summary = interpreter.interpret(results, target_variable=target, input_features=features)
    text = "Warning: High correlation detected between 'a' and 'b' (Correlation: 0.954)." + suffix
    assert interpretations == [(True, text)] and interpreter.results is results
    assert summary == {"high_correlations": [{"features": ("a", "b"), "correlation_value": 0.95432,
                                              "interpretation": text}]}


def test_feature_anomaly_interpreter():
    frame = pd.DataFrame({"x": [5.0, 120.0, -3.0, 1.0, 2.0], "t": list("pqrst"), "k": [1, 2, 3, 1, 2]})
    results = {"x": {"outlier_count": 4, "outlier_values": [5.0, 120.0, 5.0, -3.0], "outlier_indices": [10, 20, 30, 40]},
               "t": {"outlier_count": 2, "outlier_values": ["p", "q"], "outlier_indices": [0, 1]},
               "k": {"outlier_count": 3, "outlier_values": [1, 2, 3], "outlier_indices": [0, 1, 2]},
               "skip": 3}
    interpretations, analysis = MultivariateFeatureAnomalyInterpreter(frame).interpret(results)
    assert interpretations[0] == "Feature 'x' has 4 outliers. Extreme outlier values: [(-3.0,), (120.0,)]."
    assert analysis["x"] == {"outlier_count": 4, "outlier_values": [(-3.0,), (120.0,)], "outlier_indices": [40, 20]}
    assert sorted(analysis["t"]["outlier_values"]) == [("p",), ("q",)] and analysis["t"]["outlier_indices"] == [0, 1]
    assert "k" not in analysis  # every distinct value was flagged
