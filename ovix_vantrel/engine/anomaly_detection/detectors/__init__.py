from importlib import import_module
from typing import Any

from ovix_vantrel.engine.anomaly_detection.detectors.feature_anomaly_detector import (
    IsolationForestFeatureDetector,
    MahalanobisFeatureDetector,
)
from ovix_vantrel.engine.anomaly_detection.detectors.multivariate_tests import (
    CorrelationTest,
    IsolationForestTest,
    MahalanobisTest,
)
from ovix_vantrel.engine.anomaly_detection.detectors.univariate_tests import (
    DateRangeTest,
    DominantTypeTest,
    IQRTest,
    MADTest,
    MedianMADTest,
    PositiveValueTest,
    TypeCheckTest,
    ZScoreTest,
)

# The rule-set helpers belong to rule mining; they are loaded on first use so that the tests can be
# imported without the mining library.
_RULE_HELPERS = ("clean_rules", "consolidate_broader_rules", "is_antecedent_broader", "is_consequent_broader",
                 "is_rule_broader", "prune_redundant_rules")


def __getattr__(name: str) -> Any:
    if name in _RULE_HELPERS:
        module = import_module("ovix_vantrel.engine.anomaly_detection.detectors.rules_engine.rules_helpers")
        return getattr(module, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = [
    "CorrelationTest",
    "DateRangeTest",
    "DominantTypeTest",
    "IQRTest",
    "IsolationForestFeatureDetector",
    "IsolationForestTest",
    "MADTest",
    "MahalanobisFeatureDetector",
    "MahalanobisTest",
    "MedianMADTest",
    "PositiveValueTest",
    "TypeCheckTest",
    "ZScoreTest",
    "clean_rules",
    "consolidate_broader_rules",
    "is_antecedent_broader",
    "is_consequent_broader",
    "is_rule_broader",
    "prune_redundant_rules",
]
