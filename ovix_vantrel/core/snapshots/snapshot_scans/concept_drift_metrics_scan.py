"""Concept drift snapshot scan: how far the distribution of the target within each class of a
feature has moved between a snapshot's dataset and its comparison dataset."""

from __future__ import annotations

import logging
import math
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

import numpy as np

from ovix_vantrel.core.datasets.utils import calculate_conditional_tables, classes_numbered, target_class_count
from ovix_vantrel.core.measures.drift_measures import CONCEPT_DRIFT_MEASURES, DriftMeasure, applies_to_column
from ovix_vantrel.core.measures.split_noise import SplitNull, in_order_of_counts, judged
from ovix_vantrel.core.snapshots.snapshot_scans._drift_thresholds import (
    DriftFamilyScan,
    DriftThresholds,
    IgnoreFlags,
    Threshold,
)
from ovix_vantrel.core.snapshots.snapshot_scans._left_out_columns import refuse_columns_the_comparison_lacks
from ovix_vantrel.core.snapshots.snapshot_scans._scan_steps import as_whole_dataset
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import NotApplicable, is_not_computable
from ovix_vantrel.core.snapshots.snapshot_scans._tested_values import ConceptDriftUnderTest
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import DEFAULT_ISSUE_LIMIT
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = [
    "calculate_concept_drift_measures",
    "create_issue_aggregate_dict",
    "calculate_threshold_from_value",
    "ConceptDriftMetricScan",
]

CONCEPT_DRIFT_THRESHOLDS = DriftThresholds(prefix="concept_drift", default_interval=(0.0, 0.2))

# The module's threshold functions are those of the concept-drift thresholds.
calculate_threshold_from_value = CONCEPT_DRIFT_THRESHOLDS.calculate_threshold_from_value
create_issue_aggregate_dict = CONCEPT_DRIFT_THRESHOLDS.create_issue_aggregate_dict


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
    conditionals = calculate_conditional_tables(
        snapshot.dataset, snapshot.comparison_dataset, number_of_bins=number_of_bins
    )
    classes = target_class_count(snapshot.dataset, snapshot.comparison_dataset)
    result = {feature: judged_over_classes(tables, drift_functions, classes) for feature, tables in conditionals.items()}
    log.info("Calculated concept drift measures.")
    return result


def judged_over_classes(tables: Tuple[np.ndarray, ...], drift_functions: List[Callable[..., DriftMeasure]],
                        target_classes: Optional[int] = None) -> Dict[str, float]:
    """Each measure's largest value over the feature's classes (from the matrices and counts of
    `calculate_conditional_tables`), carrying the noise level of random splits of the same rows, each
    split measured class by class and its largest taken, as the value is.

    ``target_classes`` is how many classes the target is counted by (None where it is binned). Over more
    than two, a measure of ordered bins (the earth mover's distance) is not taken: the classes' positions
    are only their numbering. Its value is not applicable, not tested."""
    base, comparison, base_counts, comparison_counts = tables
    base, comparison = _same_classes(np.asarray(base), np.asarray(comparison))
    base_counts, comparison_counts = _same_classes(np.asarray(base_counts), np.asarray(comparison_counts))
    base_counts, comparison_counts = in_order_of_counts(base_counts, comparison_counts, target_classes is not None)
    measures: Dict[str, float] = {}
    for measure in drift_functions:
        if not applies_to_column(measure, classes_numbered(target_classes)):
            measures[measure.__name__] = NotApplicable()
            continue
        name, value = _largest_over_classes(measure, base, comparison)
        measures[name] = judged(value, SplitNull(base_counts, comparison_counts, measure)) if base.size else value
    return measures


class ConceptDriftMetricScan(DriftFamilyScan):
    """Class for concept drift metrics snapshot scans."""

    SCAN_NAME = "scan_concept_drift_metrics"
    DESCRIPTION = (
        "Scan for concept drift issues. This scans for issues in drift of a feature between the base dataset "
        "and a comparison dataset."
    )
    SCAN_TYPE = SnapshotScanType.CONCEPT_DRIFT_METRICS
    KIND = "concept drift"
    MEASURES = CONCEPT_DRIFT_MEASURES
    MEASURES_PARAMETER = "concept_drift_measures"
    THRESHOLDS = CONCEPT_DRIFT_THRESHOLDS

    @classmethod
    def execute(
        cls, *, snapshot: Any,
        thresholds: Optional[Mapping[str, Threshold]] = ConceptDriftUnderTest.thresholds,
        concept_drift_measures: Optional[List[str]] = ConceptDriftUnderTest.concept_drift_measures,
        ignore_lower_threshold: bool = ConceptDriftUnderTest.ignore_lower_threshold,
        ignore_upper_threshold: bool = ConceptDriftUnderTest.ignore_upper_threshold,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, number_of_bins: int = 10, **kwargs: Any,
    ) -> ScanResult:
        under_test = ConceptDriftUnderTest(
            thresholds=thresholds, concept_drift_measures=concept_drift_measures,
            ignore_lower_threshold=ignore_lower_threshold, ignore_upper_threshold=ignore_upper_threshold,
        )
        return cls.run_under_test(snapshot, under_test, issue_storage_limit, number_of_bins=number_of_bins, **kwargs)

    @classmethod
    def check_arguments(cls, **arguments: Any) -> None:
        super().check_arguments(**arguments)
        snapshot = arguments["snapshot"]
        refuse_columns_the_comparison_lacks(cls.SCAN_NAME, snapshot.dataset, snapshot.comparison_dataset)

    @classmethod
    def measure(
        cls, snapshot: Any, measures: List[Callable[..., DriftMeasure]], *, number_of_bins: int, **kwargs: Any
    ) -> Dict[str, Dict[str, float]]:
        cls.log.info("Calculating concept drift metrics for dataset.")
        calculated = calculate_concept_drift_measures(
            snapshot=snapshot, drift_functions=measures, log=cls.log, number_of_bins=number_of_bins, **kwargs
        )
        cls.log.info(f"Computed concept drift metrics for the snapshot {calculated}.")
        cls.log.debug(f"Metrics = {calculated}")
        return calculated

    @staticmethod
    def test_metrics(
        drift_measures: List[Callable[..., DriftMeasure]],
        calculated_measures: Mapping[str, Mapping[str, float]],
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        ignore_thresholds: IgnoreFlags = (False, False),
    ) -> ScanResult:
        """Test every feature's measure values (feature -> measure name -> value) against their intervals.
        The whole-dataset segment counts no rows here; a run of the scan gives it the dataset's."""
        values = ((feature, name, value) for feature, measures in calculated_measures.items() for name, value in measures.items())
        return CONCEPT_DRIFT_THRESHOLDS.test_values(drift_measures, values, threshold_lookup, ignore_thresholds, 0)

    @classmethod
    def test_calculated(
        cls, snapshot: Any, chosen: List[Any], calculated: Any, thresholds: Any, ignore_thresholds: IgnoreFlags
    ) -> ScanResult:
        return as_whole_dataset(cls.test_metrics(chosen, calculated, thresholds, ignore_thresholds), snapshot.dataset)
