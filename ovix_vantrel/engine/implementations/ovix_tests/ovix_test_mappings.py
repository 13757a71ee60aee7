"""The built-in tests by name: one shared instance of each."""

from ovix_vantrel.engine.implementations.ovix_tests.python.data_patterns_logic import PandasLogicTest
from ovix_vantrel.engine.implementations.ovix_tests.python.univariate import ZScore

OVIX_TEST_MAPPING = {
    ZScore.name: ZScore(),
    PandasLogicTest.name: PandasLogicTest(),
}
