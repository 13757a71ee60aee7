import importlib
from types import SimpleNamespace

import pandas as pd
import pytest

import ovix_vantrel.engine.anomaly_detection as top
from ovix_vantrel.engine.anomaly_detection import detectors, interpreters
from ovix_vantrel.engine.anomaly_detection.core import base_interpreter
from ovix_vantrel.engine.anomaly_detection.detectors import (
    clean_rules, consolidate_broader_rules, is_antecedent_broader, prune_redundant_rules)


def test_package_surfaces():
    assert top.__all__ == ["BaseInterpreter", "BaseTest", "CorrelationInterpreter", "CorrelationTest",
                           "DateRangeInterpreter", "DateRangeTest", "IsolationForestTest", "MahalanobisTest",
                           "NumericRangeInterpreter", "PositiveValueTest", "UnivariateThresholdInterpreter",
                           "ZScoreTest"]
    assert len(detectors.__all__) == 19 and detectors.__all__[-1] == "prune_redundant_rules"
    assert interpreters.__all__ == ["CorrelationInterpreter", "DateRangeInterpreter",
                                    "MultivariateFeatureAnomalyInterpreter", "NumericRangeInterpreter",
                                    "RuleInterpreter", "TypeDominanceInterpreter", "UnivariateThresholdInterpreter"]
    for package in (top, detectors, interpreters):
        assert all(hasattr(package, name) for name in package.__all__)
    assert top.BaseInterpreter is base_interpreter.BaseInterpreter
    with pytest.raises(TypeError):
        top.BaseInterpreter()
    assert not hasattr(detectors, "MissingValuesTest") and not hasattr(interpreters, "MissingValuesInterpreter")


DETECTOR_PLACES = ("ovix_vantrel.engine.anomaly_detection.detectors",
                   "ovix_vantrel.engine.anomaly_detection.detectors.univariate_tests",
                   "ovix_vantrel.engine.anomaly_detection.detectors.multivariate_tests",
                   "ovix_vantrel.engine.anomaly_detection.detectors.feature_anomaly_detector")


def find_test_class(name):
    """The firewall's look-up of a configured test by class name."""
    for place in DETECTOR_PLACES:
        found = getattr(importlib.import_module(place), name, None)
        if found is not None:
            return found
    raise ImportError(name)


@pytest.mark.parametrize("name, parameters", [("MissingValuesTest", {}), ("ZScoreTest", {"threshold": 2.0}),
                                              ("IsolationForestFeatureDetector", {}), ("PositiveValueTest", {})])
def test_every_test_is_built_by_name_from_named_parameters(name, parameters):
    test = find_test_class(name)(**parameters)
    assert isinstance(test.run_test(pd.DataFrame({"x": [1.0, 2.0, 3.0]})), dict)


def test_unknown_names_stop_the_configuration():
    with pytest.raises(ImportError):
        find_test_class("NoSuchTest")
    module = importlib.import_module("ovix_vantrel.engine.anomaly_detection.interpreters.interpreters")
    assert hasattr(module, "MissingValuesInterpreter") and not hasattr(module, "NoSuchInterpreter")


def feature(low=None, high=None, name="x"):
    return SimpleNamespace(name=name, min_val=low, max_val=high)


def rule(antecedent, consequent, confidence=0.8):
    return SimpleNamespace(antecedent=antecedent, consequent=consequent, confidence=confidence)


# Conditions are paired by column: a condition on another column, or one without an interval facing an
# interval, says nothing about the other rule, so it does not cover it.
@pytest.mark.parametrize("first, second, broader", [
    ([feature(0, 10)], [feature(0, 10)], True),
    ([feature(1, 10)], [feature(0, 10)], False),
    ([feature(0, 9)], [feature(0, 10)], False),
    ([feature(0, 10)], [feature(2, 3, "y")], False),
    ([feature(0, 10)], [feature(2, 3), feature(5, 6, "y")], True),
    ([feature(2, 3), feature(5, 6, "y")], [feature(0, 10)], False),
    ([feature()], [feature(0, 1)], False),
    ([], [feature(0, 1)], True),
])
def test_covering(first, second, broader):
    assert is_antecedent_broader(first, second) is broader


def test_consolidation_cleaning_and_pruning():
    x = rule([feature(20, 60, "age")], [feature(0, 100, "income")])
    y = rule([feature(30, 40, "age")], [feature(10, 50, "income")])
    z = rule([feature(30, 40, "age")], [feature(0, 100, "income")])
    x2 = rule([feature(20, 60, "age")], [feature(10, 50, "income")])
    assert consolidate_broader_rules([x, y]) == [x] and consolidate_broader_rules([y, x]) == [x]
    assert consolidate_broader_rules([x2, z]) == [x2, z] and consolidate_broader_rules([x, x]) == [x, x]
    assert clean_rules([x, x]) == [x]
    a, b = "a", "b"
    r1 = rule([a], ["c"], 0.8)
    for r2, expected in ((rule([a, b], ["c"], 0.8), 1), (rule([a, b], ["c"], 0.7), 1), (rule([a, b], ["c"], 0.9), 2),
                         (rule([a, b], ["d"], 0.8), 2)):
        assert prune_redundant_rules([r2, r1])[:expected] == [r1, r2][:expected]
        assert len(prune_redundant_rules([r2, r1])) == expected
