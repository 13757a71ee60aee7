"""Records of finished test runs and root-cause analyses."""

from ovix_vantrel.engine.entities.results.entity_test_result import EntityTestResult
from ovix_vantrel.engine.entities.results.rca_result import RCAResults

__all__ = ["EntityTestResult", "RCAResults"]
