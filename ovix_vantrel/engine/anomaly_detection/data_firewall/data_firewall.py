"""The data firewall: configured anomaly tests and interpreters run on a table, and their findings
turned into recommendation texts per family."""

from __future__ import annotations

import math
from numbers import Real
from typing import Any, Callable, Dict, List, Optional, Tuple

import pandas as pd
from pandas.api.types import is_bool_dtype, is_numeric_dtype

from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import refuse_unknown_columns
from ovix_vantrel.engine.anomaly_detection.data_firewall.config_parser import (
    OUTLIER_INTERPRETERS,
    SINGLE_RESULT_FAMILIES,
    ConfigParser,
)
from ovix_vantrel.engine.anomaly_detection.data_firewall.data_guardian import BaseDataGuardian
from ovix_vantrel.engine.anomaly_detection.detectors.univariate_tests import holds_decimals
from ovix_vantrel.engine.anomaly_detection.interpreters.interpreters import (
    CorrelationInterpreter,
    DateRangeInterpreter,
    NumericRangeInterpreter,
    TypeDominanceInterpreter,
    correlation_warning,
)

CATEGORY_PREFIX = "category_"
DOMINANT_TYPE_SHARE = 70


def _as_list(argument: Any) -> List[Any]:
    return argument if isinstance(argument, list) else [argument]


def _finite_number(value: Any) -> Optional[float]:
    if isinstance(value, Real) and not isinstance(value, bool) and math.isfinite(value):
        return float(value)
    return None


def _calendar_date(bound: Any) -> str:
    timestamp = pd.Timestamp(bound)
    return f"{timestamp.year:04d}-{timestamp.month:02d}-{timestamp.day:02d}"


def _merged_outlier_summary(stored: Dict[str, Any], added: Dict[str, Any]) -> None:
    """Fold a second finding on one feature into the stored copy: counts add up, the outlying values
    of both are kept, and the bounds narrow to the range both findings accept."""
    stored["outlier_count"] += added.get("outlier_count", 0)
    known = stored.setdefault("outlier_values", [])
    stored["outlier_values"] = list(known) + [value for value in added.get("outlier_values", []) if value not in known]
    lower = [bound for bound in (_finite_number(stored.get("lower_bound")), _finite_number(added.get("lower_bound")))
             if bound is not None]
    upper = [bound for bound in (_finite_number(stored.get("upper_bound")), _finite_number(added.get("upper_bound")))
             if bound is not None]
    if lower:
        stored["lower_bound"] = max(lower)
    if upper:
        stored["upper_bound"] = min(upper)


def _is_outlier_finding(summary: Any) -> bool:
    return isinstance(summary, dict) and ("outlier_count" in summary or "outlier_values" in summary)


def _combined_results(stored: Optional[Dict[str, Any]], added: Any) -> Any:
    """The results of one more test folded into what an interpreter's earlier tests found: outlier
    findings on one feature keep the bounds both accept, other findings on one feature keep the
    entries of both, lists of findings (correlated pairs) are joined."""
    if stored is None or not isinstance(added, dict):
        return added
    combined = dict(stored)
    for key, value in added.items():
        known = combined.get(key)
        if _is_outlier_finding(known) and _is_outlier_finding(value):
            merged = dict(known)
            _merged_outlier_summary(merged, value)
            combined[key] = merged
        elif _is_outlier_finding(known) and isinstance(value, dict):
            # A pattern's band (a regularity test) is no bound an outlier finding should narrow to.
            combined[key] = {**value, **known}
        elif isinstance(known, dict) and isinstance(value, dict):
            combined[key] = {**known, **value}
        elif isinstance(known, list) and isinstance(value, list):
            combined[key] = known + value
        else:
            combined[key] = value
    return combined


def _type_finding(info: Dict[str, Any]) -> Tuple[bool, Any, List[Any], float]:
    """(mixed, dominant type, the types seen, the dominant type's share in percent) of one feature,
    from whichever type test found it: the dominance test counts the dominant type among all values,
    the type check names the types and the primary one's share."""
    dominant_type = info.get("dominant_type", info.get("primary_type"))
    percentage = info.get("dominant_type_percentage", info.get("primary_type_percentage", 0))
    unique_types = info.get("unique_types", [])
    counted, total = info.get("dominant_type_count"), info.get("total_values")
    outnumbered = isinstance(counted, Real) and isinstance(total, Real) and counted < total
    return bool(info.get("is_mixed_type", False) or outnumbered), dominant_type, unique_types, percentage


def _refuse_unusable_firewall_arguments(data: Any, target_variable: Any, input_features: Any) -> None:
    """The table is a frame, and the target and the input features name its columns: a misspelt name would
    leave the leakage and correlation findings reading another role than the caller gave."""
    if not isinstance(data, pd.DataFrame):
        raise TypeError(f"data must be a pandas DataFrame, not {type(data).__name__}.")
    columns = list(data.columns)
    repeated = data.columns[data.columns.duplicated()]
    if len(repeated):
        # Every test reads a column by its name: a repeated name gives it a frame, not a column.
        name = repeated[0]
        raise ValueError(f"data: names the column {name!r} {columns.count(name)} times; each column of the table is "
                         "read by its name: rename or drop the repeats")
    if target_variable is not None:
        refuse_unknown_columns([target_variable], columns, "target_variable", "the data do")
    if isinstance(input_features, str):
        raise TypeError(f"input_features must be a list of column names, not the text {input_features!r}.")
    refuse_unknown_columns(input_features, columns, "input_features", "the data do")


class DataFirewall:
    """Runs the anomaly tests and interpreters a YAML file configures on one table, and produces the
    configured recommendation families from their findings.

    Parameters:
        data: the table to check, a pandas DataFrame; it is read, never changed.
        target_variable: the column the model predicts, which the leakage and correlation findings read as
            the target; None: the table has none.
        input_features: the columns the model reads; None or empty: every column of the table.
        config_path: the YAML file naming the tests, their interpreters and the recommendation families;
            a fault of the file is refused here, naming its line. ``run_all_from_config`` needs one.
    """

    def __init__(self, data: pd.DataFrame, target_variable: Optional[str] = None,
                 input_features: Optional[List[str]] = None, config_path: Optional[str] = None):
        _refuse_unusable_firewall_arguments(data, target_variable, input_features)
        self.data = data
        self.target_variable = target_variable
        self.input_features = input_features if input_features else list(data.columns)
        self.numerical_features = self._identify_numerical_features(data)
        self.categorical_features = self._identify_categorical_features(data)
        self.config_path = config_path
        if config_path is not None:
            # A fault of the file is refused now, naming its line, not when the firewall runs.
            ConfigParser(config_path)

    def _identify_numerical_features(self, data: pd.DataFrame) -> List[str]:
        return [column for column in data.columns
                if (is_numeric_dtype(data[column]) or holds_decimals(data[column]))
                and not str(column).startswith(CATEGORY_PREFIX)]

    def _identify_categorical_features(self, data: pd.DataFrame) -> List[str]:
        return [column for column in data.columns
                if isinstance(data[column].dtype, pd.CategoricalDtype) or str(column).startswith(CATEGORY_PREFIX)]

    # ------------------------------------------------------------------ the run
    def run_all_from_config(self) -> Dict[str, Any]:
        """Run every test the configuration file names on the firewall's data, read each test's results
        with its interpreter, then make each recommendation family the file configures from its
        interpreters.

        Returns a dict: by test name, ``{"results", "interpretations", "summary"}``; by family name
        (``analyze_numerical_outlier_recommendations`` and the others), what that family recommends,
        such as feature -> the text stating its outlier bounds, which `ThresholdGuardian.apply_recommendations`
        enforces on a new batch.
        """
        if self.config_path is None:
            raise ValueError("No config path supplied to interpreter.")
        parser = ConfigParser(self.config_path)
        tests = parser.initialize_tests()
        interpreters = parser.initialize_interpreters(self.data)
        test_to_interpreter = parser.get_test_interpreter_mapping()

        results_summary: Dict[str, Any] = {}
        # What every test fed to an interpreter found, so that a family reading it sees them all.
        gathered: Dict[str, Dict[str, Any]] = {}
        for test_name, test in tests.items():
            results = test.run_test(self.data)
            interpreter_name = test_to_interpreter.get(test_name)
            if not interpreter_name or interpreter_name not in interpreters:
                raise ValueError(f"No interpreter found for test '{test_name}' or interpreter '{interpreter_name}' "
                                 "is missing in configuration.")
            interpreter = interpreters[interpreter_name]
            if isinstance(interpreter, CorrelationInterpreter):
                # Its findings read the firewall's target as the target.
                interpreted = interpreter.interpret(results, target_variable=self.target_variable)
            else:
                interpreted = interpreter.interpret(results)
            if isinstance(interpreted, tuple) and len(interpreted) == 2:
                interpretations, summary = interpreted
            else:
                interpretations, summary = interpreted, None
            gathered[interpreter_name] = _combined_results(gathered.get(interpreter_name), results)
            interpreter.results = gathered[interpreter_name]
            results_summary[test_name] = {"results": results, "interpretations": interpretations,
                                          "summary": summary}

        for family, settings in parser.config.get("recommendations", {}).items():
            if not isinstance(settings, dict):
                raise AttributeError(f"The settings of recommendation '{family}' must be a mapping with an "
                                     f"'interpreters' list, not {type(settings).__name__}.")
            names = settings.get("interpreters", [])
            operation = self._recommendation_operation(family)
            selected = [interpreters[name] for name in names if name in interpreters]
            missing_interpreters = {name for name in names if name not in interpreters}
            if missing_interpreters:
                raise ValueError(f"Interpreters {missing_interpreters} not found. Please check your configuration.")
            if family in SINGLE_RESULT_FAMILIES:
                results_summary[family] = operation(selected[0].results)
            else:
                results_summary[family] = operation(selected)
        return results_summary

    def _recommendation_operation(self, family: str) -> Callable[[Any], Any]:
        operations = {
            "analyze_numeric_range_recommendations": self.analyze_numeric_range_recommendations,
            "analyze_numerical_outlier_recommendations": self.analyze_numerical_outlier_recommendations,
            "analyze_correlation_results": self.analyze_correlation_results,
            "analyze_type_recommendations": self.analyze_type_recommendations,
            "analyze_date_results": self.analyze_date_results,
            "consolidate_numerical_interpretations": self.consolidate_numerical_interpretations,
            "analyze_overall_recommendations": self.analyze_overall_recommendations,
        }
        if family not in operations:
            raise ValueError(f"Recommendation function '{family}' not found in DataFirewall class.")
        return operations[family]

    def _get_relevant_results(self, results_summary: Dict[str, Any], interpreter_names: List[str]) -> Dict[str, Any]:
        return {key: value for key, value in results_summary.items()
                if any(name in key for name in interpreter_names)}

    # ------------------------------------------------------------------ analyzers
    def analyze_numeric_range_recommendations(self, numeric_range_interpreters: Any) -> List[str]:
        texts: List[str] = []
        for interpreter in _as_list(numeric_range_interpreters):
            interpretations, _ = interpreter.interpret(interpreter.results)
            texts.extend(interpretation[1] for interpretation in interpretations)
        return texts

    def analyze_numerical_outlier_recommendations(self, outlier_interpreters: Any) -> Dict[str, str]:
        if isinstance(outlier_interpreters, dict):
            outlier_summary = outlier_interpreters
        else:
            outlier_summary = self.consolidate_numerical_interpretations(_as_list(outlier_interpreters))
        return {feature: self._outlier_text(feature, summary) for feature, summary in outlier_summary.items()}

    def _outlier_text(self, feature: Any, summary: Dict[str, Any]) -> str:
        thresholds = self._outlier_thresholds(feature, summary)
        if thresholds is not None:
            min_threshold, max_threshold = thresholds
            return (f"For feature '{feature}': Minimum threshold for outliers: {min_threshold}, "
                    f"Maximum threshold for outliers: {max_threshold}.")
        if summary.get("outlier_values", []):
            return f"For feature '{feature}': Outliers detected, but no thresholds are known."
        return f"For feature '{feature}': No outliers detected."

    def _outlier_thresholds(self, feature: Any, summary: Dict[str, Any]) -> Optional[Tuple[float, float]]:
        """The range of values a feature's outlier finding accepts: the test's own bounds, or, for
        detectors that report outlying rows without bounds, the range of the values they did not flag."""
        is_outlier_finding = "outlier_count" in summary or "outlier_values" in summary
        lower, upper = _finite_number(summary.get("lower_bound")), _finite_number(summary.get("upper_bound"))
        if is_outlier_finding and lower is not None and upper is not None and lower <= upper:
            return lower, upper
        outlier_values = summary.get("outlier_values", [])
        if not outlier_values or feature not in self.data.columns:
            return None
        column = self.data[feature]
        if not is_numeric_dtype(column) or is_bool_dtype(column):
            return None
        # A detector over several columns flags whole rows, not values: an ordinary age in an unusual
        # row is no outlier age. The only range it vouches for per feature is the table it learned on.
        present = column.dropna()
        if present.empty:
            return None
        return float(present.min()), float(present.max())

    def analyze_correlation_results(self, correlation_interpreters: Any) -> List[str]:
        results = self._collect_results(correlation_interpreters, merge=False)
        texts: List[str] = []
        for pair in results.get("correlations", []):
            col1, col2 = pair["columns"]
            correlation_value = pair["correlation_value"]
            if not pair.get("warning", False):
                continue
            texts.append(correlation_warning(col1, col2, correlation_value, self.target_variable, redundant=True))
        return texts

    def analyze_type_recommendations(self, type_dominance_interpreters: Any) -> Dict[str, str]:
        results = self._collect_results(type_dominance_interpreters, merge=True)
        texts: Dict[str, str] = {}
        for feature, info in results.items():
            is_mixed_type, dominant_type, unique_types, percentage = _type_finding(info)
            if is_mixed_type and percentage > DOMINANT_TYPE_SHARE:
                texts[feature] = (f"Feature '{feature}' has a dominant type '{dominant_type}' appearing in "
                                  f"{percentage:.2f}% of the data. Consider adding a type conformity test to ensure "
                                  f"all values in '{feature}' match the '{dominant_type}' type.")
            elif is_mixed_type:
                texts[feature] = (f"Feature '{feature}' has mixed types: {unique_types}. The data types are fairly "
                                  f"balanced, consider treating '{feature}' as a categorical variable.")
            else:
                texts[feature] = (f"Feature '{feature}' has consistent type '{dominant_type}'. No type-related "
                                  "issues detected.")
        return texts

    def analyze_date_results(self, date_range_interpreters: Any) -> List[str]:
        results = self._collect_results(date_range_interpreters, merge=True)
        texts: List[str] = []
        for column, result in results.items():
            outlier_count = result.get("outlier_count", 0)
            if outlier_count > 0:
                texts.append(f"Warning: {outlier_count} outliers detected in '{column}'. Dates should be between "
                             f"{_calendar_date(result['lower_bound'])} and {_calendar_date(result['upper_bound'])}.")
        return texts

    def _collect_results(self, argument: Any, *, merge: bool) -> Dict[str, Any]:
        """The results an analyzer reads: a mapping as given, else the `results` of the interpreters,
        merged key by key or, without merging, those of the last one."""
        if isinstance(argument, dict):
            return argument
        collected: Dict[str, Any] = {}
        for interpreter in _as_list(argument):
            if not hasattr(interpreter, "results"):
                raise AttributeError(f"The provided interpreter '{type(interpreter).__name__}' does not have a "
                                     "'results' attribute.")
            if merge:
                # Two tests' findings on one feature complete each other (one sees the types, one their shares).
                for key, value in interpreter.results.items():
                    known = collected.get(key)
                    collected[key] = {**known, **value} if isinstance(known, dict) and isinstance(value, dict) \
                        else value
            else:
                collected = interpreter.results
        return collected

    def consolidate_numerical_interpretations(self, interpreters: List[Any]) -> Dict[str, Any]:
        consolidated_summary: Dict[str, Any] = {}
        for interpreter in interpreters:
            if not isinstance(interpreter, OUTLIER_INTERPRETERS) or not hasattr(interpreter, "results"):
                continue
            for feature, summary in interpreter.results.items():
                if feature in consolidated_summary:
                    _merged_outlier_summary(consolidated_summary[feature], summary)
                else:
                    consolidated_summary[feature] = dict(summary)
        return {feature: summary for feature, summary in consolidated_summary.items()
                if feature in self.numerical_features}

    # ------------------------------------------------------------------ all families
    def analyze_overall_recommendations(self, interpreters: List[Any]) -> List[str]:
        numerical_recommendations = self.analyze_numerical_outlier_recommendations(interpreters)
        correlation_recommendations = self.analyze_correlation_results(
            self._first_results(interpreters, CorrelationInterpreter))
        type_recommendations = self.analyze_type_recommendations(
            self._first_results(interpreters, TypeDominanceInterpreter))
        date_recommendations = self.analyze_date_results(self._first_results(interpreters, DateRangeInterpreter))
        numeric_range_interpreter = next(
            (interpreter for interpreter in interpreters if isinstance(interpreter, NumericRangeInterpreter)), None)
        numeric_range_recommendations = ([] if numeric_range_interpreter is None
                                         else self.analyze_numeric_range_recommendations(numeric_range_interpreter))
        return [*numerical_recommendations.values(), *correlation_recommendations, *type_recommendations.values(),
                *date_recommendations, *numeric_range_recommendations]

    @staticmethod
    def _first_results(interpreters: List[Any], interpreter_class: type) -> Dict[str, Any]:
        for interpreter in interpreters:
            if isinstance(interpreter, interpreter_class):
                return interpreter.results
        return {}

    # ------------------------------------------------------------------ guardians
    def create_data_guardian(self, guardian_class: Callable[[pd.DataFrame], BaseDataGuardian],
                             recommendations: Dict[str, Any]) -> BaseDataGuardian:
        guardian = guardian_class(self.data)
        guardian.apply_recommendations(recommendations)
        return guardian
