from ovix_vantrel.engine.anomaly_detection.core.base_interpreter import BaseInterpreter
from ovix_vantrel.engine.anomaly_detection.core.base_test import BaseTest
from ovix_vantrel.engine.anomaly_detection.detectors.multivariate_tests import (
    CorrelationTest,
    IsolationForestTest,
    MahalanobisTest,
)
from ovix_vantrel.engine.anomaly_detection.detectors.univariate_tests import (
    DateRangeTest,
    PositiveValueTest,
    ZScoreTest,
)
from ovix_vantrel.engine.anomaly_detection.interpreters.interpreters import (
    CorrelationInterpreter,
    DateRangeInterpreter,
    NumericRangeInterpreter,
    UnivariateThresholdInterpreter,
)

__all__ = [
    "BaseInterpreter",
    "BaseTest",
    "CorrelationInterpreter",
    "CorrelationTest",
    "DateRangeInterpreter",
    "DateRangeTest",
    "IsolationForestTest",
    "MahalanobisTest",
    "NumericRangeInterpreter",
    "PositiveValueTest",
    "UnivariateThresholdInterpreter",
    "ZScoreTest",
]
