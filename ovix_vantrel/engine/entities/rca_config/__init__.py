"""RCA configurations and the test contexts an analysis runs on."""

from ovix_vantrel.engine.entities.rca_config.rca_config import (
    LineageTransitionOption,
    OvixDataset,
    OvixModel,
    OvixRCA,
    OvixRCATransitionOptions,
    OvixTestContext,
    OvixTests,
    RCAConfig,
    RCARecommenderConfig,
    TransitionCondition,
)

__all__ = [
    "OvixDataset", "OvixModel", "OvixRCA", "OvixRCATransitionOptions", "OvixTestContext", "OvixTests",
    "LineageTransitionOption", "RCAConfig", "RCARecommenderConfig", "TransitionCondition",
]
