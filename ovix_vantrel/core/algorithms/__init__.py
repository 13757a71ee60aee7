"""Segment trees: decision trees over datasets or frames that find the segments where a score is worst.

The drift and metric trees exist twice under one class name, over pandas frames and over the dataset
interface; the package tells them apart by the suffix of their public names.
"""

from __future__ import annotations

import importlib
from typing import Any

from ovix_vantrel.core.algorithms.concept_drift_decision_tree import OvixConceptDriftDecisionTree
from ovix_vantrel.core.algorithms.drift_decision_tree import OvixDriftDecisionTree as OvixDriftDecisionTreePandas
from ovix_vantrel.core.algorithms.drift_dataset_decision_tree import OvixDriftDecisionTree as OvixDriftDecisionTreeDataset
from ovix_vantrel.core.algorithms.bias_decision_trees import (  # noqa: I001 - the order the names are bound in
    OvixCorrelationDecisionTree,
    OvixProxyDecisionTree,
    OvixSkewDecisionTree,
)

# The metric trees are bound on first use, from their own modules.
_METRIC_TREES = {
    "OvixMetricDecisionTreeDataset": "metric_dataset_decision_tree",
    "OvixMetricDecisionTreePandas": "metric_decision_tree",
}

__all__ = [
    "OvixDriftDecisionTreeDataset",
    "OvixDriftDecisionTreePandas",
    "OvixMetricDecisionTreeDataset",
    "OvixMetricDecisionTreePandas",
    "OvixConceptDriftDecisionTree",
    "OvixCorrelationDecisionTree",
    "OvixProxyDecisionTree",
    "OvixSkewDecisionTree",
]


def __getattr__(name: str) -> Any:
    module_name = _METRIC_TREES.get(name)
    if module_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = importlib.import_module(f"{__name__}.{module_name}").OvixMetricDecisionTree
    globals()[name] = value  # later lookups skip this function
    return value
