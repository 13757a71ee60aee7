"""Feature and target drift pipelines: drift measures between a base and a comparison dataset,
each tested against a threshold interval."""

from __future__ import annotations

import logging
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset
from ovix_vantrel.core.datasets.utils import calculate_histogram_bin_breakpoints
from ovix_vantrel.core.measures.drift_measures import DRIFT_MEASURES
from ovix_vantrel.core.pipelines._threshold_steps import (
    DriftThresholdTest,
    Threshold,
    refuse_both_ignored,
    register_whole_dataset,
    value_text,
)
from ovix_vantrel.core.pipelines.pipeline import Pipeline, Step
from ovix_vantrel.core.snapshots.snapshot_scans.drift_metrics_scan import DRIFT_THRESHOLDS, _measure_all, measure_features
from ovix_vantrel.core.store import Store

REGISTERED_DRIFT_MEASURES = DRIFT_MEASURES

# A measure's own interval where the shared default cannot find its drift: the Jensen-Shannon
# distance never reaches 0.833, and a Kolmogorov-Smirnov p-value shows drift by being small.
_MEASURE_INTERVALS: Mapping[str, Threshold] = DRIFT_THRESHOLDS.intervals


# A measure of ordered numbers (Kolmogorov-Smirnov) has no value for categories given as text: it
# is stored as not computable there, and any other failure of a measure propagates.


def _pair(datasets: Sequence[AbstractDataset], measured: str = "Drift") -> Tuple[AbstractDataset, AbstractDataset]:
    if len(datasets) != 2:
        raise ValueError(f"{measured} is measured between exactly two datasets, got {len(datasets)}.")
    return datasets[0], datasets[1]


def _with_measure_intervals(threshold_lookup: Optional[Mapping[str, Threshold]]) -> Dict[str, Threshold]:
    return {**_MEASURE_INTERVALS, **(threshold_lookup or {})}


class CalculateDriftMetricsStep(Step):
    """Step for calculating drift metrics"""

    def __init__(
        self,
        datasets: Optional[Sequence[AbstractDataset]] = None,
        drift_measures: Optional[List[Callable[..., Any]]] = None,
        features: Optional[Sequence[str]] = None,
        **kwargs: Any,
    ):
        self.datasets = datasets
        self.drift_measures = drift_measures
        self.kwargs = kwargs
        common = set(datasets[0].feature_names) & set(datasets[1].feature_names)
        if features is not None:
            common &= set(features)
        if not common:
            if features is None:
                raise ValueError("Cannot run feature drift as the datasets have no features in common.")
            raise ValueError(
                "Cannot run feature drift as the datasets have no features in common present in "
                "specified feature list."
            )
        # Sorted, so that values, issues and logs come in the same order on every run.
        self.features = sorted(common)

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        base, comparison = _pair(self.datasets)
        register_whole_dataset(pipeline.store, base.number_of_samples)
        measured = measure_features(base, comparison, self.features, self.drift_measures, log, self.kwargs)
        results: Dict[str, Dict[str, Any]] = {name: dict(values.values()) for name, values in measured.items()}
        pipeline.store.drift_measures = results
        log.info(f"Calculated drift measures. {results}")


class CalculateTargetDriftMetricsStep(Step):
    """Step for calculating target drift metrics"""

    def __init__(
        self,
        datasets: Optional[Sequence[AbstractDataset]] = None,
        drift_measures: Optional[List[Callable[..., Any]]] = None,
        **kwargs: Any,
    ):
        self.datasets = datasets
        self.drift_measures = drift_measures
        self.kwargs = kwargs

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        base, comparison = _pair(self.datasets)
        register_whole_dataset(pipeline.store, base.number_of_samples)
        results: Dict[str, Any] = {}
        target_name = base.target_name
        is_categorical = base.target_categorical
        breakpoints = None
        if not is_categorical and self.drift_measures:
            # The edges depend only on the two datasets, so every measure shares them.
            breakpoints = calculate_histogram_bin_breakpoints(
                base_dataset=base, comparison_dataset=comparison, feature_name=target_name
            )
            log.debug(f"Calculated breakpoints for {target_name} - {breakpoints}")
        measured = _measure_all(
            base.target, comparison.target, self.drift_measures, is_categorical, breakpoints, target_name, log,
            self.kwargs,
        )
        for measure_name, value in measured.values():
            results[measure_name] = value
        pipeline.store.target_drift_measure_values = results
        log.info("Calculated target drift measures.")


class TestDriftMeasureIssue(DriftThresholdTest):
    PREFIX = "feature_drift"
    FIRST_LOG = "Identifying drift measure issues."
    VALUES = "drift_measures"
    LOW_VALUE_DRIFT = DRIFT_THRESHOLDS.low_value_drift

    def _log_value(self, log, feature, name, value, interval) -> None:
        log.info(f"{name} for {feature} = {value_text(value)}")
        log.info(f"Threshold = {interval}")


class TestTargetDriftMeasureIssue(TestDriftMeasureIssue):
    PREFIX = "target_drift"
    FIRST_LOG = "Identifying target drift measure issues."
    VALUES = "target_drift_measure_values"
    NESTED = False

    def _log_value(self, log, feature, name, value, interval) -> None:
        pass


@dataclass(frozen=True)
class _DriftTest:
    """The arguments both drift pipelines lead with: where they run, what they compare, how they test it."""

    pipeline: Optional[Pipeline] = None
    datasets: Optional[Sequence[AbstractDataset]] = None
    drift_measures: Optional[List[Callable[..., Any]]] = None
    threshold_lower: float = 0.5
    threshold_upper: float = 1.0
    threshold_lookup: Optional[Mapping[str, Threshold]] = None
    ignore_upper: Optional[bool] = None
    ignore_lower: Optional[bool] = None


class _PairPipeline(Pipeline):
    """What every pipeline measuring a base dataset against a comparison dataset keeps alike."""

    NO_DATASETS = ""
    MEASURED = "Drift"
    VALUES = "drift_measures"  # the store entry its measures fill

    def _keep_pair(
        self,
        datasets: Optional[Sequence[AbstractDataset]],
        threshold_interval: Threshold,
        threshold_lookup: Optional[Mapping[str, Threshold]],
        ignore_lower: Optional[bool],
        ignore_upper: Optional[bool],
        store: Optional[Store],
        kwargs: Dict[str, Any],
    ) -> Store:
        if not datasets:
            raise ValueError(self.NO_DATASETS)
        refuse_both_ignored(ignore_lower, ignore_upper)
        self.kwargs = kwargs
        self.steps = []
        self.datasets = datasets
        self.dataset1, self.dataset2 = _pair(datasets, self.MEASURED)
        self.threshold_lookup = threshold_lookup
        self.threshold_interval = threshold_interval
        self.ignore_lower = ignore_lower
        self.ignore_upper = ignore_upper
        store = store if store is not None else Store()
        store.set_default(self.VALUES, {})
        return store

    def _tested_lookup(self) -> Optional[Mapping[str, Threshold]]:
        return self.threshold_lookup

    def _test_arguments(self, **measures: Any) -> Dict[str, Any]:
        """What the pair's test step takes: the kept interval, lookup and ignored sides, and its measures."""
        return dict(
            threshold_interval=self.threshold_interval,
            threshold_lookup=self._tested_lookup(),
            ignore_lower_threshold=self.ignore_lower,
            ignore_upper_threshold=self.ignore_upper,
            **measures,
        )


class _DriftPipeline(_PairPipeline):
    def _keep_common(self, drift: _DriftTest, store: Optional[Store], kwargs: Dict[str, Any]) -> Store:
        interval = (drift.threshold_lower, drift.threshold_upper)
        store = self._keep_pair(
            drift.datasets, interval, drift.threshold_lookup, drift.ignore_lower, drift.ignore_upper, store, kwargs
        )
        self.drift_measures = drift.drift_measures if drift.drift_measures else REGISTERED_DRIFT_MEASURES
        return store

    def _tested_lookup(self) -> Dict[str, Threshold]:
        return _with_measure_intervals(self.threshold_lookup)


class IdentifyFeatureDriftPipeline(_DriftPipeline):
    """The Feature Drift Pipeline

    With neither ignore flag given, each measure tests the side on which it shows drift: the upper
    bound of psi (0.5, 1.0) and of the Jensen-Shannon distance (0.0, 0.1), the lower bound of the
    Kolmogorov-Smirnov p-value (0.05, 1.0).
    """

    TYPE = "identify-feature-drift"
    NO_DATASETS = "An IdentifyFeatureDriftPipeline object needs a pair of Dataset objects from which to read data."

    def __init__(
        self,
        pipeline: Optional[Pipeline] = _DriftTest.pipeline,
        datasets: Optional[Sequence[AbstractDataset]] = _DriftTest.datasets,
        drift_measures: Optional[List[Callable[..., Any]]] = _DriftTest.drift_measures,
        threshold_lower: float = _DriftTest.threshold_lower, threshold_upper: float = _DriftTest.threshold_upper,
        threshold_lookup: Optional[Mapping[str, Threshold]] = _DriftTest.threshold_lookup,
        ignore_upper: Optional[bool] = _DriftTest.ignore_upper, ignore_lower: Optional[bool] = _DriftTest.ignore_lower,
        features: Optional[List[str]] = None,
        store: Optional[Store] = None,
        number_of_bins: int = 10,
        **kwargs: Any,
    ):
        drift = _DriftTest(
            pipeline=pipeline, datasets=datasets, drift_measures=drift_measures, threshold_lower=threshold_lower,
            threshold_upper=threshold_upper, threshold_lookup=threshold_lookup, ignore_upper=ignore_upper,
            ignore_lower=ignore_lower,
        )
        store = self._keep_common(drift, store, kwargs)
        self.number_of_bins = number_of_bins
        self.features = features if features is not None else self.dataset1.feature_names
        super().__init__(steps=self.steps, store=store, parent_pipeline=drift.pipeline, **kwargs)

    def _default_steps(self) -> List[Step]:
        return [
            CalculateDriftMetricsStep(
                datasets=self.datasets,
                drift_measures=self.drift_measures,
                features=self.features,
                number_of_bins=self.number_of_bins,
            ),
            TestDriftMeasureIssue(**self._test_arguments(drift_measures=self.drift_measures)),
        ]


class IdentifyTargetDriftPipeline(_DriftPipeline):
    """The Target Drift Pipeline

    Each measure tests its own side unless an ignore flag is given, as in the feature drift pipeline.
    """

    TYPE = "identify-target-drift"
    NO_DATASETS = "An IdentifyTargetDriftPipeline object needs a pair of Dataset objects from which to read data."

    def __init__(
        self, pipeline: Optional[Pipeline] = _DriftTest.pipeline,
        datasets: Optional[Sequence[AbstractDataset]] = _DriftTest.datasets,
        drift_measures: Optional[List[Callable[..., Any]]] = _DriftTest.drift_measures,
        threshold_lower: float = _DriftTest.threshold_lower, threshold_upper: float = _DriftTest.threshold_upper,
        threshold_lookup: Optional[Mapping[str, Threshold]] = _DriftTest.threshold_lookup,
        ignore_upper: Optional[bool] = _DriftTest.ignore_upper, ignore_lower: Optional[bool] = _DriftTest.ignore_lower,
        store: Optional[Store] = None,
        **kwargs: Any,
    ):
        drift = _DriftTest(
            pipeline=pipeline, datasets=datasets, drift_measures=drift_measures, threshold_lower=threshold_lower,
            threshold_upper=threshold_upper, threshold_lookup=threshold_lookup, ignore_upper=ignore_upper,
            ignore_lower=ignore_lower,
        )
        store = self._keep_common(drift, store, kwargs)
        super().__init__(steps=self.steps, store=store, parent_pipeline=drift.pipeline)

    def _default_steps(self) -> List[Step]:
        return [
            CalculateTargetDriftMetricsStep(datasets=self.datasets, drift_measures=self.drift_measures, **self.kwargs),
            TestTargetDriftMeasureIssue(**self._test_arguments(drift_measures=self.drift_measures)),
        ]
