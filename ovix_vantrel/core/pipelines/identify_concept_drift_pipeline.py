"""Concept drift pipeline: per feature, how far the target's distribution within each feature class
moved from a base to a comparison dataset, tested against a threshold interval."""

from __future__ import annotations

import logging
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence

from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset
from ovix_vantrel.core.datasets.utils import calculate_conditional_tables, target_class_count
from ovix_vantrel.core.measures.drift_measures import CONCEPT_DRIFT_MEASURES
from ovix_vantrel.core.pipelines._threshold_steps import (
    DriftThresholdTest,
    Threshold,
    register_whole_dataset,
)
from ovix_vantrel.core.pipelines.identify_drift_pipeline import _PairPipeline
from ovix_vantrel.core.pipelines.pipeline import Pipeline, Step
from ovix_vantrel.core.snapshots.snapshot_scans.concept_drift_metrics_scan import judged_over_classes
from ovix_vantrel.core.store import Store

REGISTERED_DRIFT_MEASURES = CONCEPT_DRIFT_MEASURES


class CalculateConceptDriftMetricsStep(Step):
    """Step for calculating target drift metrics"""

    def __init__(
        self,
        datasets: Optional[Sequence[AbstractDataset]] = None,
        concept_drift_measures: Optional[List[Callable[..., Any]]] = None,
        threshold_on_significance: bool = False,
        number_of_bins: int = 10,
        **kwargs: Any,
    ):
        self.datasets = datasets
        self.concept_drift_measures = concept_drift_measures
        self.threshold_on_siginificance = threshold_on_significance
        self.number_of_bins = number_of_bins
        self.kwargs = kwargs

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        base, comparison = self.datasets[0], self.datasets[1]
        register_whole_dataset(pipeline.store, base.number_of_samples)
        conditionals = calculate_conditional_tables(base, comparison, number_of_bins=self.number_of_bins)
        # The largest value over the feature classes that both datasets hold, ignoring classes where the
        # measure cannot be computed (NaN only when no class gives a value), with its noise level.
        classes = target_class_count(base, comparison)
        values: Dict[str, Dict[str, Any]] = {
            feature: judged_over_classes(tables, self.concept_drift_measures, classes)
            for feature, tables in conditionals.items()
        }
        pipeline.store.concept_drift_measure_values = values
        log.info("Calculated concept drift measures")


class TestConceptDriftMeasureIssue(DriftThresholdTest):
    PREFIX = "concept_drift"
    FIRST_LOG = "Identifying concept drift issues."
    VALUES = "concept_drift_measure_values"

    def __init__(
        self,
        threshold_interval: Threshold = (0.5, 1.0),
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        concept_drift_measures: Optional[List[Callable[..., Any]]] = None,
        ignore_upper_threshold: bool = False,
        ignore_lower_threshold: bool = False,
    ):
        super().__init__(
            threshold_interval, threshold_lookup, ignore_upper_threshold, ignore_lower_threshold, concept_drift_measures
        )
        self.concept_drift_measures = concept_drift_measures

    def _log_feature(self, log: logging.Logger, feature: Optional[str]) -> None:
        log.info(f"Testing concept drift for {feature}")


class IdentifyConceptDriftPipeline(_PairPipeline):
    """The Concept Drift Pipeline

    By default only the upper bound 0.2 is tested: every registered measure is a distance between two
    target distributions, where drift is a large value.
    """

    TYPE = "identify-concept-drift"
    NO_DATASETS = "An IdentifyTargetDriftPipeline object needs a pair of Dataset objects from which to read data."
    MEASURED = "Concept drift"
    VALUES = "concept_drift_measures"

    def __init__(
        self,
        pipeline: Optional[Pipeline] = None,
        datasets: Optional[Sequence[AbstractDataset]] = None,
        concept_drift_measures: Optional[List[Callable[..., Any]]] = None,
        threshold_lower: float = 0.0,
        threshold_upper: float = 0.2,
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        store: Optional[Store] = None,
        number_of_bins: int = 10,
        ignore_lower: bool = True,
        ignore_upper: bool = False,
        **kwargs: Any,
    ):
        interval = (threshold_lower, threshold_upper)
        store = self._keep_pair(datasets, interval, threshold_lookup, ignore_lower, ignore_upper, store, kwargs)
        self.concept_drift_measures = concept_drift_measures if concept_drift_measures else REGISTERED_DRIFT_MEASURES
        self.number_of_bins = number_of_bins
        super().__init__(steps=self.steps, store=store, parent_pipeline=pipeline, **kwargs)

    def _default_steps(self) -> List[Step]:
        return [
            CalculateConceptDriftMetricsStep(
                datasets=self.datasets,
                concept_drift_measures=self.concept_drift_measures,
                number_of_bins=self.number_of_bins,
                **self.kwargs,
            ),
            TestConceptDriftMeasureIssue(**self._test_arguments(concept_drift_measures=self.concept_drift_measures)),
        ]
