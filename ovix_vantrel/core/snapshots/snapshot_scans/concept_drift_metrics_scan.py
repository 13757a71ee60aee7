"""Concept drift snapshot scan: how far the distribution of the target within each class of a
feature has moved between a snapshot's dataset and its comparison dataset."""

from __future__ import annotations

import logging
import math
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Tuple

import numpy as np

from ovix_vantrel.core.config import use_config_section_for_missing_args
from ovix_vantrel.core.datasets.utils import calculate_conditional_probs
from ovix_vantrel.core.issues.issues import IssueAggregate
from ovix_vantrel.core.measures.drift_measures import CONCEPT_DRIFT_MEASURES, DriftMeasure
from ovix_vantrel.core.snapshots.snapshot_scans._drift_thresholds import DriftThresholds, IgnoreFlags, Threshold
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import (
    dataset_rows,
    is_not_computable,
    refuse_both_ignored,
    select_by_name,
    with_issue_limit,
)
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import DEFAULT_ISSUE_LIMIT, AbstractSnapshotScan
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = [
    "calculate_concept_drift_measures",
    "create_issue_aggregate_dict",
    "calculate_threshold_from_value",
    "ConceptDriftMetricScan",
]

CONCEPT_DRIFT_THRESHOLDS = DriftThresholds(prefix="concept_drift", default_interval=(0.0, 0.2))

_NO_COMPARISON = "A concept drift scan requires a snapshot with a dataset and a matching comparison dataset."
_NO_MEASURES = "No appplicable concept drift measures available."


def calculate_threshold_from_value(
    ameasure_value: Any,
    ameasure_name: str,
    threshold_lookup: Optional[Mapping[str, Threshold]] = None,
    ignore_thresholds: IgnoreFlags = (False, False),
) -> Tuple[Any, Any, Threshold]:
    return CONCEPT_DRIFT_THRESHOLDS.calculate_threshold_from_value(
        ameasure_value=ameasure_value,
        ameasure_name=ameasure_name,
        threshold_lookup=threshold_lookup,
        ignore_thresholds=ignore_thresholds,
    )


def create_issue_aggregate_dict(
    drift_measures: Iterable[Callable[..., Any]],
    threshold_lookup: Optional[Mapping[str, Threshold]] = None,
    ignore_thresholds: IgnoreFlags = (False, False),
    prefix: str = "concept_drift",
) -> Dict[str, IssueAggregate]:
    return CONCEPT_DRIFT_THRESHOLDS.create_issue_aggregate_dict(
        drift_measures=drift_measures, threshold_lookup=threshold_lookup, ignore_thresholds=ignore_thresholds,
        prefix=prefix,
    )


def _same_classes(base: np.ndarray, comparison: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Both matrices over the same feature classes; a class one dataset lacks is a zero column.

    Feature classes are sorted and every class but the top one is shared, so the class a
    matrix can lack is its last column.
    """
    width = max(base.shape[1], comparison.shape[1])

    def padded(matrix: np.ndarray) -> np.ndarray:
        if matrix.shape[1] == width:
            return matrix
        return np.pad(matrix, ((0, 0), (0, width - matrix.shape[1])))

    return padded(base), padded(comparison)


def _largest_over_classes(
    measure: Callable[..., DriftMeasure], base: np.ndarray, comparison: np.ndarray
) -> Tuple[str, float]:
    """The measure's largest value over the feature classes; classes where it cannot be
    computed are skipped, and it is not computable only when no class gives a value.

    A class without rows in one of the datasets (an all-zero column) has no target
    distribution there, so it gives no value either.
    """
    largest = math.nan
    name = measure.__name__
    occupied = (base.sum(axis=0) > 0) & (comparison.sum(axis=0) > 0)
    for column in np.flatnonzero(occupied):
        name, value = measure(base[:, column], comparison[:, column])
        if is_not_computable(value):
            continue
        if math.isnan(largest) or value > largest:
            largest = value
    return name, largest


def calculate_concept_drift_measures(
    snapshot: Any,
    drift_functions: List[Callable[..., DriftMeasure]],
    log: logging.Logger,
    number_of_bins: int = 10,
    **kwargs: Any,
) -> Dict[str, Dict[str, float]]:
    conditionals = calculate_conditional_probs(
        snapshot.dataset, snapshot.comparison_dataset, number_of_bins=number_of_bins
    )
    result: Dict[str, Dict[str, float]] = {}
    for feature, (base, comparison) in conditionals.items():
        base, comparison = _same_classes(np.asarray(base), np.asarray(comparison))
        measures: Dict[str, float] = {}
        for measure in drift_functions:
            name, value = _largest_over_classes(measure, base, comparison)
            measures[name] = value
        result[feature] = measures
    log.info("Calculated concept drift measures.")
    return result


def _refuse_unscannable(
    snapshot: Any, concept_drift_measures: Optional[List[str]]
) -> List[Callable[..., DriftMeasure]]:
    if snapshot.dataset is None or snapshot.comparison_dataset is None:
        raise ValueError(_NO_COMPARISON)
    measures = select_by_name(CONCEPT_DRIFT_MEASURES, concept_drift_measures)
    if not measures:
        raise ValueError(_NO_MEASURES)
    return measures


class ConceptDriftMetricScan(AbstractSnapshotScan):
    """Class for concept drift metrics snapshot scans."""

    SCAN_NAME = "scan_concept_drift_metrics"
    log = logging.getLogger(SCAN_NAME)

    @classmethod
    @use_config_section_for_missing_args(SCAN_NAME)
    def execute(
        cls,
        *,
        snapshot: Any,
        thresholds: Optional[Mapping[str, Threshold]] = None,
        concept_drift_measures: Optional[List[str]] = None,
        ignore_lower_threshold: bool = True,
        ignore_upper_threshold: bool = False,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        number_of_bins: int = 10,
        **kwargs: Any,
    ) -> ScanResult:
        log = ConceptDriftMetricScan.log
        log.info("Starting scan execution.")
        measures = _refuse_unscannable(snapshot, concept_drift_measures)
        log.info("Calculating concept drift metrics for dataset.")
        calculated = calculate_concept_drift_measures(
            snapshot=snapshot, drift_functions=measures, log=log, number_of_bins=number_of_bins, **kwargs
        )
        log.info(f"Computed concept drift metrics for the snapshot {calculated}.")
        log.debug(f"Metrics = {calculated}")
        result = ConceptDriftMetricScan.test_metrics(
            drift_measures=measures,
            calculated_measures=calculated,
            threshold_lookup=thresholds,
            ignore_thresholds=(ignore_lower_threshold, ignore_upper_threshold),
            number_of_samples=dataset_rows(snapshot.dataset),
        )
        log.info("Completed scan execution.")
        return with_issue_limit(result, issue_storage_limit)

    @classmethod
    def check_arguments(
        cls, *, snapshot: Any, ignore_lower_threshold: Any, ignore_upper_threshold: Any,
        concept_drift_measures: Optional[List[str]], **arguments: Any,
    ) -> None:
        refuse_both_ignored(ignore_lower_threshold, ignore_upper_threshold)
        _refuse_unscannable(snapshot, concept_drift_measures)

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        return SnapshotScanType.CONCEPT_DRIFT_METRICS

    @classmethod
    def get_scan_name(cls) -> str:
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        return (
            "Scan for concept drift issues. This scans for issues in drift of a feature between the base dataset "
            "and a comparison dataset."
        )

    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        names = [measure.__name__ for measure in CONCEPT_DRIFT_MEASURES]
        return {
            "thresholds": {name: CONCEPT_DRIFT_THRESHOLDS.default_interval for name in names},
            "ignore_lower_threshold": True,
            "ignore_upper_threshold": False,
            "concept_drift_measures": names,
        }

    @staticmethod
    def test_metrics(
        drift_measures: List[Callable[..., DriftMeasure]],
        calculated_measures: Mapping[str, Mapping[str, float]],
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        ignore_thresholds: IgnoreFlags = (False, False),
        number_of_samples: int = 0,
    ) -> ScanResult:
        values = (
            (feature, name, value)
            for feature, measures in calculated_measures.items()
            for name, value in measures.items()
        )
        return CONCEPT_DRIFT_THRESHOLDS.test_values(
            drift_measures, values, threshold_lookup, ignore_thresholds, number_of_samples
        )
