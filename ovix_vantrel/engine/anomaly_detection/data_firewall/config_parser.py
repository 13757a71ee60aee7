"""The data firewall's YAML configuration: loading, validation, and the objects it names.

A configuration file comes from outside, so the class names it holds select from a fixed
registry of the test and interpreter classes the package exports; nothing is imported by a
name read from the file.
"""

from __future__ import annotations

import inspect
from typing import Any, Dict, Iterable, List, Mapping

import pandas as pd
import yaml

from ovix_vantrel.engine.anomaly_detection.detectors import feature_anomaly_detector as _feature_detectors
from ovix_vantrel.engine.anomaly_detection.detectors import multivariate_tests as _multivariate
from ovix_vantrel.engine.anomaly_detection.detectors import univariate_tests as _univariate
from ovix_vantrel.engine.anomaly_detection.interpreters import interpreters as _interpreters

TEST_MODULE_PREFIX = "ovix_vantrel.engine.anomaly_detection.detectors"
INTERPRETER_MODULE_PREFIX = "ovix_vantrel.engine.anomaly_detection.interpreters.interpreters"
SUBMODULE_NAMES = ("univariate_tests", "multivariate_tests", "feature_anomaly_detector")

# The operations of DataFirewall a recommendation family may name.
RECOMMENDATION_FAMILIES = (
    "analyze_numeric_range_recommendations",
    "analyze_numerical_outlier_recommendations",
    "analyze_correlation_results",
    "analyze_type_recommendations",
    "analyze_date_results",
    "consolidate_numerical_interpretations",
    "analyze_overall_recommendations",
)


def _classes(module: Any, names: Iterable[str]) -> Dict[str, type]:
    return {name: getattr(module, name) for name in names}


_UNIVARIATE = _classes(_univariate, (
    "DateRangeTest", "DominantTypeTest", "TypeCheckTest", "MedianMADTest", "ZScoreTest", "PositiveValueTest",
    "IQRTest", "MADTest", "MissingValuesTest"))
_MULTIVARIATE = _classes(_multivariate, ("CorrelationTest", "MahalanobisTest", "IsolationForestTest"))
_FEATURE_DETECTORS = _classes(_feature_detectors, ("IsolationForestFeatureDetector", "MahalanobisFeatureDetector"))
_MISSING_FROM_PACKAGE = {"MissingValuesTest"}

# Module path -> the classes that module offers by name. The abstract bases are left out: they
# cannot run, so a configuration has no use for them.
CLASS_REGISTRY: Dict[str, Dict[str, type]] = {
    TEST_MODULE_PREFIX: {name: cls for name, cls in {**_UNIVARIATE, **_MULTIVARIATE, **_FEATURE_DETECTORS}.items()
                         if name not in _MISSING_FROM_PACKAGE},
    f"{TEST_MODULE_PREFIX}.univariate_tests": _UNIVARIATE,
    f"{TEST_MODULE_PREFIX}.multivariate_tests": _MULTIVARIATE,
    f"{TEST_MODULE_PREFIX}.feature_anomaly_detector": _FEATURE_DETECTORS,
    INTERPRETER_MODULE_PREFIX: _classes(_interpreters, (
        "RuleInterpreter", "NumericRangeInterpreter", "UnivariateThresholdInterpreter", "TypeDominanceInterpreter",
        "DateRangeInterpreter", "CorrelationInterpreter", "MultivariateFeatureAnomalyInterpreter",
        "MissingValuesInterpreter")),
}


class ConfigParser:
    """Loads and validates a firewall configuration, then builds the tests and interpreters it names."""

    def __init__(self, config_path: str):
        self.config = self._load_config(config_path)
        self.validate_config()

    def _load_config(self, config_path: str) -> Dict[str, Any]:
        with open(config_path) as stream:
            return yaml.safe_load(stream)

    # ------------------------------------------------------------------ validation
    def validate_config(self) -> None:
        self._validate_shape()
        self.validate_tests()
        self.validate_interpreters()
        self.validate_recommendations()

    def _validate_shape(self) -> None:
        if not isinstance(self.config, dict):
            raise ValueError("The data firewall configuration must be a mapping with the keys 'tests', "
                             f"'interpreters' and 'recommendations', not {type(self.config).__name__}.")
        for section, kind in (("tests", list), ("interpreters", list), ("recommendations", dict)):
            if section in self.config and not isinstance(self.config[section], kind):
                expected = "a list" if kind is list else "a mapping"
                raise ValueError(f"The configuration section '{section}' must be {expected}, "
                                 f"not {type(self.config[section]).__name__}.")
        for section in ("tests", "interpreters"):
            for entry in self._entries(section):
                if not isinstance(entry, dict):
                    raise ValueError(f"Each entry of '{section}' must be a mapping with a 'name', got {entry!r}.")

    def validate_tests(self) -> None:
        self._validate_names("tests", TEST_MODULE_PREFIX, "Test")

    def validate_interpreters(self) -> None:
        self._validate_names("interpreters", INTERPRETER_MODULE_PREFIX, "Interpreter")

    def _validate_names(self, section: str, module_prefix: str, kind: str) -> None:
        for entry in self._entries(section):
            name = entry["name"]
            try:
                self._import_class(module_prefix, name)
            except ImportError as error:
                raise ValueError(f"{kind} class '{name}' not found. Please ensure it is correctly defined.") from error

    def validate_recommendations(self) -> None:
        for key in self._recommendations():
            if key not in RECOMMENDATION_FAMILIES:
                raise ValueError(f"Recommendation function '{key}' not found in DataFirewall class. "
                                 "Please ensure it is correctly defined.")

    # ------------------------------------------------------------------ builders
    def initialize_tests(self) -> Dict[str, Any]:
        tests: Dict[str, Any] = {}
        for entry in self._entries("tests"):
            name = entry["name"]
            parameters = entry.get("parameters", {})
            if not isinstance(parameters, Mapping):
                raise TypeError(f"The parameters of test '{name}' must be a mapping of constructor arguments, "
                                f"not {type(parameters).__name__}.")
            tests[name] = self._import_class(TEST_MODULE_PREFIX, name)(**parameters)
        return tests

    def initialize_interpreters(self, data: pd.DataFrame) -> Dict[str, Any]:
        interpreters: Dict[str, Any] = {}
        for entry in self._entries("interpreters"):
            name = entry["name"]
            interpreter_class = self._import_class(INTERPRETER_MODULE_PREFIX, name)
            if "data" in inspect.signature(interpreter_class).parameters:
                interpreters[name] = interpreter_class(data)
            else:
                interpreters[name] = interpreter_class()
        return interpreters

    def get_test_interpreter_mapping(self) -> Dict[str, str]:
        mapping: Dict[str, str] = {}
        for entry in self._entries("interpreters"):
            if "test" in entry:
                mapping[entry["test"]] = entry["name"]
            elif "tests" in entry:
                for test_name in entry["tests"]:
                    mapping[test_name] = entry["name"]
        return mapping

    def _import_class(self, module_prefix: str, class_name: str) -> type:
        for module_path in (module_prefix, *(f"{module_prefix}.{name}" for name in SUBMODULE_NAMES)):
            offered = CLASS_REGISTRY.get(module_path, {})
            if isinstance(class_name, str) and class_name in offered:
                return offered[class_name]
        raise ImportError(f"Class '{class_name}' not found in module '{module_prefix}' or its submodules.")

    # ------------------------------------------------------------------ sections
    def _entries(self, section: str) -> List[Any]:
        return self.config.get(section, [])

    def _recommendations(self) -> Dict[str, Any]:
        return self.config.get("recommendations", {})
