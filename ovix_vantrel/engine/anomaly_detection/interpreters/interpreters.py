"""Interpreters: findings of the anomaly tests and mined rules turned into texts and expectation records."""

from __future__ import annotations

from abc import ABC
from numbers import Integral, Real
from typing import Any, Dict, List, Optional, Tuple

import pandas as pd
from pandas.api.types import is_numeric_dtype

from ovix_vantrel.core.datasets.clauses import format_value, quote_name
from ovix_vantrel.engine.anomaly_detection.core.rule_utils import (
    antecedent_to_logical_expression,
    rule_to_logical_expression,
)
from ovix_vantrel.engine.entities.test_config import Category, EntityTest
from ovix_vantrel.engine.implementations.ovix_tests.python.data_patterns_logic import (
    CONFIDENCE_MARGIN,
    asks_more_than_chance,
)

Interpretation = Tuple[bool, str]
RULE_TEST_CAP = 9


def expectation_record(name: str, parameters: Dict[str, Any], description: str, feature_type: List[str],
                       version: str, *, record_type: str = "ovix_v1",
                       category: Category = Category.GREAT_EXPECTATIONS) -> Dict[str, Any]:
    """An expectation record: the mapping form of a test configuration, keys in their fixed order."""
    return {"name": name, "type": record_type, "parameters": parameters, "description": description,
            "number_of_datasets_required": 1, "number_of_models_required": 0, "feature_type": feature_type,
            "category": category, "version": version, "active": True}


def _date_text(bound: Any) -> str:
    # A column without dates has no window: its bounds are NaT, which has no calendar date.
    return "NaT" if pd.isna(bound) else str(bound.date())


class BaseInterpreter(ABC):
    """Base Interpreter class that other interpreters inherit from.

    Provides a structure for interpreting test results and storing results.
    """

    def __init__(self, data: Optional[pd.DataFrame] = None):
        self.results: Dict[str, Any] = {}
        self.data = data


def tests_an_association(rule: Any) -> bool:
    """Whether a mined rule's test could fail: its required share is above 0 and, where the rule
    says how many rows its antecedent selected and how often its consequent holds on all rows,
    above what unrelated columns give by chance."""
    confidence = float(rule.confidence)
    if confidence < 1 and confidence - CONFIDENCE_MARGIN <= 0:
        return False
    rows, chance = getattr(rule, "antecedent_count", None), getattr(rule, "rhs_support", None)
    if not isinstance(rows, Integral) or isinstance(chance, bool) or not isinstance(chance, Real):
        return True
    return asks_more_than_chance(confidence, int(rows), float(chance))


class RuleInterpreter(BaseInterpreter):
    """Mined association rules as data-pattern tests."""

    def __init__(self, data: Optional[pd.DataFrame] = None, version: str = "2.0.0"):
        super().__init__(data)
        self.version = version

    def interpret(self, rules: list, min_support: float = 0.1, min_fitness: float = 0.1) -> List[EntityTest]:
        selected = [rule for rule in rules if rule.support >= min_support and rule.fitness >= min_fitness
                    and tests_an_association(rule)]
        records = [self.generate_test_logic_from_rule(rule) for rule in selected]
        return records[:RULE_TEST_CAP]

    def generate_test_logic_from_rule(self, rule: Any) -> EntityTest:
        """The test of one mined rule. A rule of confidence 1 held on every mined row, so every row
        must keep it; any other held on that share of the rows its antecedent selects, and the test
        asks the same share of the data (within its margin), so the mined table passes its own tests."""
        antecedent = self._parse_antecedent_to_pandas_condition(rule.antecedent)
        consequent = self._parse_antecedent_to_pandas_condition(rule.consequent)
        description = (f"When {antecedent}, expect {consequent}. "
                       f"Confidence: {rule.confidence}, Support: {rule.support}.")
        parameters: Dict[str, Any] = {"rule_logic": rule_to_logical_expression(rule)}
        if rule.confidence < 1:
            parameters.update(antecedent_logic=antecedent_to_logical_expression(rule),
                              confidence=float(rule.confidence), margin=CONFIDENCE_MARGIN)
            # The confidence is itself a share of the rows the antecedent selected where it was mined.
            mined_rows = getattr(rule, "antecedent_count", None)
            if isinstance(mined_rows, Integral) and mined_rows > 0:
                parameters["mined_rows"] = int(mined_rows)
        record = expectation_record("pandas_logic_test", parameters,
                                    description, ["categorical", "numerical"], self.version,
                                    record_type="data_pattern", category=Category.DATA_PATTERNS)
        return EntityTest.model_validate(record)

    def _parse_antecedent_to_pandas_condition(self, antecedent: list) -> str:
        """The readable condition of a feature list, as rule descriptions show it."""
        conditions = []
        for feature in antecedent:
            if feature.dtype == "cat":
                categories = feature.categories if feature.categories is not None else []
                written = ", ".join(f'"{c}"' if isinstance(c, str) else str(c) for c in categories)
                conditions.append(f"({feature.name} in [{written}])".replace("'", '"'))
            elif feature.dtype in ("float", "int"):
                conditions.append(f"({feature.name} >= {feature.min_val} & {feature.name} <= {feature.max_val})")
            else:
                raise ValueError(f"Unsupported feature type: {feature.dtype}")
        return " & ".join(conditions)

    def _row_condition(self, antecedent: list) -> str:
        """The executable row condition of a feature list, in the native rule grammar."""
        parts = []
        for feature in antecedent:
            name = quote_name(feature.name)
            if feature.dtype == "cat":
                categories = feature.categories if feature.categories is not None else []
                parts.append("(" + (" or ".join(f"{name} == {format_value(c)}" for c in categories) or "False") + ")")
            elif feature.dtype in ("float", "int"):
                parts.append(f"({format_value(feature.min_val)} <= {name} <= {format_value(feature.max_val)})")
            else:
                raise ValueError(f"Unsupported feature type: {feature.dtype}")
        return " and ".join(parts)

    def _generate_expectations_from_rule(self, rule: Any) -> List[EntityTest]:
        row_condition = self._row_condition(rule.antecedent)
        return [self._create_conditional_expectation(feature, row_condition, rule) for feature in rule.consequent]

    def _create_conditional_expectation(self, consequent_feature: Any, row_condition: str, rule: Any) -> EntityTest:
        feature = consequent_feature
        if feature.dtype == "cat":
            name, feature_type = "expect_column_values_to_be_in_set", ["categorical"]
            parameters = {"column": feature.name, "value_set": feature.categories}
            condition_values = f"{feature.categories}\n"
        elif feature.dtype in ("float", "int"):
            name, feature_type = "expect_column_values_to_be_between", ["numerical"]
            parameters = {"column": feature.name, "min_value": feature.min_val, "max_value": feature.max_val,
                          "strict_min": False, "strict_max": False}
            condition_values = f"min-> {feature.min_val}, max-> {feature.max_val} \n"
        else:
            raise ValueError(f"Unsupported feature type: {feature.dtype}")
        parameters.update({"row_condition": row_condition, "condition_parser": "pandas"})
        if rule.confidence < 1:
            # Only a rule of confidence 1 held on every row its antecedent selects.
            parameters["mostly"] = max(0.0, float(rule.confidence) - CONFIDENCE_MARGIN)
        description = (f"When {row_condition}, expect {feature.name} to satisfy the condition. "
                       f"Condition -> value_set: {condition_values}"
                       f"Confidence: {rule.confidence}, Support: {rule.support}.")
        return EntityTest.model_validate(expectation_record(name, parameters, description, feature_type,
                                                            self.version))


class NumericRangeInterpreter(BaseInterpreter):
    """Positive-value and range findings as recommendation texts (superseded by the threshold interpreter)."""

    def __init__(self):
        super().__init__()

    def interpret(self, results: Dict[str, Any]) -> Tuple[List[Interpretation], Dict[str, Any]]:
        self.results = results
        interpretations: List[Interpretation] = []
        value_summary: Dict[str, Any] = {}
        for column, result in results.items():
            if not isinstance(result, dict):
                continue
            if "percentage_positive" in result and "all_positive" not in result:
                # The positive-value test reports a share: only all of them positive makes ">0" a cutoff that
                # the table itself passes (at its 95% pattern one row in twenty would be refused).
                result = {"all_positive": result["percentage_positive"] == 1.0}
            if "all_positive" in result:
                value = result["all_positive"]
                value_summary[column] = {"all_positive": value}
                if value:
                    interpretations.append((True, f"All values in column '{column}' are positive. "
                                                  "Consider using a cutoff threshold of >0."))
                    value_summary[column]["recommendation"] = ">0"
                continue
            min_value, max_value = result.get("min_value"), result.get("max_value")
            if min_value is not None and max_value is not None:
                interpretations.append((True, f"Values in column '{column}' are within the range "
                                              f"[{min_value}, {max_value}]. Consider filtering out values "
                                              "outside this range or setting new bounds if appropriate."))
                value_summary[column] = {"min_value": min_value, "max_value": max_value,
                                         "recommendation": f"[{min_value}, {max_value}]"}
            else:
                interpretations.append((True, f"No 'all_positive' attribute or explicit min/max range found for "
                                              f"column '{column}'. Assuming default range of (-10, 10). "
                                              "Consider validating or setting specific range bounds."))
                value_summary[column] = {"min_value": -10, "max_value": 10, "recommendation": "[-10, 10]"}
        return interpretations, value_summary


class _RecordingInterpreter(BaseInterpreter):
    """Interpreters built on the frame whose calls also collect expectation records."""

    def __init__(self, data: pd.DataFrame, version: str = "2.0.0"):
        self.total_data_points = data.shape[0]
        self.version = version
        self.expectations: List[Dict[str, Any]] = []


class UnivariateThresholdInterpreter(_RecordingInterpreter):
    """Outlier counts and detected patterns of single-column tests, with between-value records."""

    def interpret(self, results: Dict[str, Any], min_outlier_percentage: float = 0.0,
                  mostly_threshold: float = 0.8, return_expectations_only: bool = False) -> Any:
        self.results = results
        self.expectations = []
        interpretations: List[Interpretation] = []
        outlier_summary: Dict[str, Any] = {}
        for column, result in results.items():
            if not isinstance(result, dict):
                continue
            test_name = result.get("test", "Univariate Test")
            test_type = result.get("test_type", "anomaly")
            if test_type == "anomaly" and "outlier_count" in result:
                outlier_count = result["outlier_count"]
                if self.total_data_points:
                    outlier_percentage = outlier_count / self.total_data_points * 100
                    mostly = max(1.0 - outlier_percentage / 100, 0.0)
                    if outlier_percentage >= min_outlier_percentage:
                        self._append(self._generate_expectation(column, result, mostly))
                else:
                    # A table without rows has no share of outliers and nothing to expect of its values.
                    outlier_percentage = 0.0
                if outlier_count == 0:
                    interpretations.append((False, f"No outliers detected in column '{column}' using {test_name}."))
                else:
                    interpretations.append((True, f"{outlier_count} outliers detected in column '{column}' using "
                                                  f"{test_name}. This represents {outlier_percentage:.2f}% of the "
                                                  "total data points."))
                outlier_summary[column] = {"outlier_count": outlier_count, "outlier_percentage": outlier_percentage,
                                           "outlier_indices": result.get("outlier_indices", []),
                                           "outlier_values": result.get("outlier_values", [])}
            elif test_type == "regularity":
                if result.get("pattern_detected", False) and result.get("occurence", 0.0) > mostly_threshold:
                    self._append(self._generate_expectation(column, result, 1.0))
                    interpretations.append((True, f"Pattern detected in column '{column}' using {test_name}."))
                else:
                    interpretations.append((False, f"No clear pattern detected in column '{column}' using "
                                                   f"{test_name}."))
        return self.expectations if return_expectations_only else (interpretations, outlier_summary)

    def _append(self, record: Optional[Dict[str, Any]]) -> None:
        if record is not None:
            self.expectations.append(record)

    def _generate_expectation(self, column: Any, result: Dict[str, Any], mostly: float) -> Optional[Dict[str, Any]]:
        test_name = result.get("test", "Univariate Test")
        lower_bound, upper_bound = result.get("lower_bound"), result.get("upper_bound")
        if lower_bound is None and upper_bound is None:
            return None
        parameters = {"column": column, "min_value": lower_bound, "max_value": upper_bound, "mostly": mostly,
                      "strict_min": False, "strict_max": False}
        description = (f"Expect column '{column}' values to be between {lower_bound} and {upper_bound} "
                       f"based on {test_name}.")
        return expectation_record("expect_column_values_to_be_between", parameters, description, ["numerical"],
                                  self.version)


class TypeDominanceInterpreter(_RecordingInterpreter):
    """Dominant value types, with a type-list record for each column that has one."""

    def interpret(self, results: Dict[str, Any], mostly_threshold: float = 0.8,
                  return_expectations_only: bool = False) -> Any:
        self.results = results
        self.expectations = []
        interpretations: List[Interpretation] = []
        summary: Dict[str, Any] = {}
        for column, result in results.items():
            dominant_type = result.get("dominant_type")
            percentage = result.get("dominant_type_percentage", 0)
            if percentage >= mostly_threshold * 100 and dominant_type:
                self.expectations.append(self._generate_type_expectation(column, dominant_type))
                interpretations.append((True, f"Column '{column}' has a dominant type '{dominant_type}', "
                                              f"representing {percentage:.2f}% of the data."))
            else:
                interpretations.append((False, f"Column '{column}' has no dominant type exceeding the mostly "
                                               "threshold."))
            summary[column] = {"dominant_type": dominant_type, "dominant_type_percentage": percentage}
        return self.expectations if return_expectations_only else (interpretations, summary)

    def _generate_type_expectation(self, column: Any, dominant_type: str) -> Dict[str, Any]:
        return expectation_record(
            "expect_column_values_to_be_in_type_list", {"column": column, "type_list": [dominant_type]},
            f"Expect column '{column}' to contain values of type '{dominant_type}' based on Dominant Type Test.",
            ["categorical", "numerical"], self.version)


class DateRangeInterpreter(BaseInterpreter):
    """Dates outside the window of the date-range test, with a filter suggestion."""

    def __init__(self):
        super().__init__()

    def interpret(self, results: Dict[str, Any]) -> Tuple[List[Interpretation], Dict[str, Any]]:
        self.results = results
        interpretations: List[Interpretation] = []
        summary: Dict[str, Any] = {}
        for column, result in results.items():
            if not isinstance(result, dict) or "outlier_values" not in result:
                continue
            outlier_count = len(result["outlier_values"])
            unique_outlier_values = list(set(result["outlier_values"]))
            lower_bound, upper_bound = result["lower_bound"], result["upper_bound"]
            summary[column] = {"outlier_count": outlier_count, "unique_outlier_values": unique_outlier_values,
                               "median_date": result["median_date"], "lower_bound": lower_bound,
                               "upper_bound": upper_bound}
            window = f"{_date_text(lower_bound)} to {_date_text(upper_bound)}"
            if outlier_count == 0:
                interpretations.append((False, f"No date outliers detected in column '{column}' within the range "
                                               f"of {window}."))
            else:
                interpretations.append((True, f"{outlier_count} date outliers detected in column '{column}' outside "
                                              f"the range of {window}. Unique outlier values: "
                                              f"[{', '.join(repr(value) for value in unique_outlier_values)}]. "
                                              "Consider adding a filter to exclude these dates or investigate why "
                                              "these dates are present."))
        return interpretations, summary


class MissingValuesInterpreter(_RecordingInterpreter):
    """Missing-value findings, with a not-null record for each complete column."""

    def interpret(self, results: Dict[str, Any], return_expectations_only: bool = False) -> Any:
        self.results = results
        self.expectations = []
        interpretations: List[Interpretation] = []
        summary: Dict[str, Any] = {}
        for column, result in results.items():
            no_missing_values = result.get("no_missing_values", False)
            missing_count = result.get("missing_count", 0)
            if no_missing_values:
                self.expectations.append(self._generate_missing_values_expectation(column))
                interpretations.append((True, f"Column '{column}' has no missing values."))
            else:
                interpretations.append((False, f"Column '{column}' has {missing_count} missing values."))
            summary[column] = {"missing_count": missing_count, "no_missing_values": no_missing_values}
        return self.expectations if return_expectations_only else (interpretations, summary)

    def _generate_missing_values_expectation(self, column: Any) -> Dict[str, Any]:
        return {"name": "expect_column_values_to_not_be_null", "type": "ovix_v1", "parameters": {"column": column},
                "number_of_datasets_required": 1, "number_of_models_required": 0,
                "description": "Expect the column values to not be null.",
                "feature_type": ["categorical", "numerical"], "category": Category.GREAT_EXPECTATIONS,
                "version": self.version, "active": True}


def _as_tuple(value: Any) -> tuple:
    return tuple(value) if isinstance(value, (list, tuple)) else (value,)


def _first_item(value: Any) -> Any:
    return value[0] if isinstance(value, (list, tuple)) else value


def correlation_warning(col1: Any, col2: Any, value: float, target_variable: Any, redundant: bool) -> str:
    """The warning on a high correlation of two columns, with its advice: a pair holding the target (what the
    model predicts, never an input to remove) is a leak; two inputs that are `redundant` are one too many."""
    text = f"Warning: High correlation detected between '{col1}' and '{col2}' (Correlation: {value:.3f})."
    if target_variable is not None and target_variable in (col1, col2):
        other = col1 if col2 == target_variable else col2
        return (f"{text} Check for potential data leakage as '{target_variable}' (target variable) is highly "
                f"correlated with {other}.")
    if redundant:
        return (f"{text} Consider removing one of these features ({col1} or {col2}) from the input features to "
                "avoid redundancy.")
    return text


class CorrelationInterpreter:
    """High correlations, with hints about redundant inputs or target leakage."""

    def __init__(self):
        self.results: Dict[str, Any] = {}

    def interpret(self, results: Dict[str, Any], target_variable: Optional[str] = None,
                  input_features: Optional[list] = None) -> Tuple[List[Interpretation], Dict[str, Any]]:
        self.results = results
        interpretations: List[Interpretation] = []
        summary: Dict[str, Any] = {"high_correlations": []}
        for record in results["correlations"]:
            if not record["warning"]:
                continue
            col1, col2 = record["columns"]
            value = record["correlation_value"]
            # A target given as nothing or as an empty name names no target here.
            text = correlation_warning(col1, col2, value, target_variable or None,
                                       bool(input_features) and col1 in input_features and col2 in input_features)
            interpretations.append((True, text))
            summary["high_correlations"].append({"features": (col1, col2), "correlation_value": value,
                                                 "interpretation": text})
        return interpretations, summary


class MultivariateFeatureAnomalyInterpreter(BaseInterpreter):
    """Per feature, the most extreme of the outlier rows the feature detectors found."""

    def __init__(self, data: pd.DataFrame):
        super().__init__(data)
        self.total_data_points = len(data)

    def interpret(self, results: Dict[str, Any]) -> Tuple[List[str], Dict[str, Any]]:
        self.results = results
        if self.data is None:
            raise ValueError("No data available to interpret.")
        interpretations: List[str] = []
        analysis: Dict[str, Any] = {}
        for feature, result in results.items():
            if not isinstance(result, dict):
                continue
            outlier_count = result.get("outlier_count", 0)
            raw_values = list(result.get("outlier_values", []))
            outlier_indices = list(result.get("outlier_indices", []))
            outlier_values = list(dict.fromkeys(_as_tuple(value) for value in raw_values))
            column = self.data[feature]
            if column.nunique(dropna=True) == len(outlier_values):
                continue  # every value of the column was flagged: nothing stands out
            if is_numeric_dtype(column) and outlier_values:
                plain = [value[0] for value in outlier_values]
                low, high = min(plain), max(plain)
                positions = [_first_item(value) for value in raw_values]
                outlier_values = [(low,), (high,)]
                outlier_indices = [outlier_indices[positions.index(low)], outlier_indices[positions.index(high)]]
            if outlier_count > 0:
                interpretations.append(f"Feature '{feature}' has {outlier_count} outliers. "
                                       f"Extreme outlier values: {outlier_values}.")
            else:
                interpretations.append(f"No outliers detected for feature '{feature}'.")
            analysis[feature] = {"outlier_count": outlier_count, "outlier_values": outlier_values,
                                 "outlier_indices": outlier_indices}
        return interpretations, analysis
