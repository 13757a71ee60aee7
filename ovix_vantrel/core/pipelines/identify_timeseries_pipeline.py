"""The time-series profiles of one series (with its predictions and an optional comparison
series), and the test of chosen values of their results against bound pairs."""

from __future__ import annotations

import copy
import logging
from typing import Any, Dict, List, Mapping, Optional, Tuple

from ovix_vantrel.core.issues.issues import DEFAULT_ISSUE_LIMIT, IssueAggregate
from ovix_vantrel.core.metrics.timeseries.metrics import TIMESERIES_METRICS_REGISTRY, FailedProfile
from ovix_vantrel.core.pipelines._modality_steps import RegistryMetricsStep
from ovix_vantrel.core.pipelines._threshold_steps import MetricThresholdTest, SummaryScanPipeline, count_verdict, report_metric_issue
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import is_not_computable
from ovix_vantrel.core.pipelines.pipeline import Pipeline, Step
from ovix_vantrel.core.store import Store

__all__ = ["TimeseriesPipeline", "CalculateTimeseriesMetrics", "TestMetricIssue", "DEFAULT_THRESHOLD_LOOKUP"]

# A profile whose computation failed: its values are missing for a fault, not for the data.
PROFILE_FAILED = "profile_failed"

Bounds = Tuple[Optional[float], Optional[float]]

# Profile -> key of its result -> (lower, upper); None leaves a side open. Comparisons are strict.
# Each bound sits on the unhealthy side: the Dickey-Fuller test's null hypothesis is a unit root and
# KPSS's is stationarity, so a series (or residuals) that is not stationary has a large ADF p-value
# and a small KPSS one.
# The seasonal share flags a series whose seasonal part carries most of its variance. STL's seasonal
# part of pure white noise carries 0.2 to 0.45 of it over ten cycles or more (0.25 over 70, up to 0.59
# over 6, in a hundred draws each), so a lower bound would flag noise as seasonal.
SEASONAL_SHARE_BOUND = 0.6
DEFAULT_THRESHOLD_LOOKUP: Dict[str, Dict[str, Bounds]] = {
    "regularity_stl_decomposition_profile": {"seasonality_ratio": (None, SEASONAL_SHARE_BOUND)},
    "regularity_acf_pacf_analysis_profile": {"num_of_acf_peaks": (None, 0), "num_of_pacf_peaks": (None, 0)},
    "regularity_stationarity_checks_profile": {"adf_pvalue": (None, 0.05), "kpss_pvalue": (0.05, None)},
    "anomalies_value_consistency_profile": {"num_of_outliers": (None, 0)},
    "anomalies_statistical_drift_profile": {"ks_pvalue": (0.05, None), "t_pvalue": (0.05, None)},
    "rca_residual_diagnostics_profile": {
        "shapiro_pvalue": (0.05, None),
        "ljungbox_pvalue": (0.05, None),
        "adf_pvalue": (None, 0.05),
        "wMAPE": (None, 20.0),
    },
    "rca_model_overfitting_check_profile": {"wMAPE_train": (20.0, None), "wMAPE_test": (None, 20.0)},
    "rca_seasonality_strength_check_profile": {"stvr": (None, SEASONAL_SHARE_BOUND)},
}


def _merged_with_defaults(
        threshold_lookup: Optional[Mapping[str, Mapping[str, Bounds]]]) -> Dict[str, Dict[str, Bounds]]:
    """The built-in table with the caller's bounds put in key by key: a caller who sets one bound
    means that bound, not that every other check be dropped."""
    merged = copy.deepcopy(DEFAULT_THRESHOLD_LOOKUP)
    for profile, bounds in (threshold_lookup or {}).items():
        merged[profile] = {**merged.get(profile, {}), **bounds}
    return merged


class CalculateTimeseriesMetrics(RegistryMetricsStep):
    REGISTRY = TIMESERIES_METRICS_REGISTRY
    COMPUTED = "Computed drift metrics for the encodings dataset"

    def __init__(self, dataset: Any, comparison_dataset: Any, metric_filter: Optional[List[str]] = None,
                 **kwargs: Any) -> None:
        self.dataset = dataset
        self.comparison_dataset = comparison_dataset
        self.metric_filter = metric_filter
        self.kwargs = kwargs

    def _value(self, member: Any) -> Any:
        comparison = self.comparison_dataset
        return member(
            dataset=self.dataset.data,
            predictions=self.dataset.predictions,
            date_col=getattr(self.dataset, "time_identifier", None),
            comparison_dataset=comparison.data if comparison is not None else None,
            comparison_dataset_predictions=comparison.predictions if comparison is not None else None,
            **self.kwargs,
        ).value

    def _rows(self) -> int:
        return len(self.dataset.data)


class TestMetricIssue(MetricThresholdTest):
    """Tests the chosen keys of each profile's result against their bound pairs: a value strictly
    below the lower bound or above the upper one is an issue named after the key. Each profile
    keeps its own aggregates, one per key and side, each tested once. A value that cannot be
    computed (absent, None or NaN) counts as tested and is never an issue; a profile whose
    computation failed is an issue of its own, "profile_failed", carrying its error."""

    def __init__(self, threshold_lookup: Optional[Mapping[str, Mapping[str, Bounds]]] = None,
                 metrics_list: Optional[List[Any]] = None, **kwargs: Any) -> None:
        self.metrics_list = metrics_list if metrics_list is not None else []
        self.threshold_lookup = _merged_with_defaults(threshold_lookup)

    def _test_values(self, log: logging.Logger, pipeline: Pipeline, lookup: Mapping[str, Any],
                     aggregates: Dict[Any, IssueAggregate], rows: List[Dict[str, Any]]) -> None:
        for profile, result in pipeline.store.metrics.items():
            if isinstance(result, FailedProfile):
                self._record_failure(log, pipeline, lookup, aggregates, rows, profile, result)
            for key, bounds in self.threshold_lookup.get(profile, {}).items():
                lower, upper = bounds[0], bounds[1]
                below, above = f"{key}_below_threshold", f"{key}_above_threshold"
                for name in (below, above):
                    aggregates[(profile, name)] = IssueAggregate(name=name, metric=lookup[profile], threshold=bounds)
                value = result.get(key) if isinstance(result, Mapping) else None
                verdict = None
                if not is_not_computable(value):
                    if lower is not None and value < lower:
                        verdict = below
                    if upper is not None and value > upper:
                        verdict = above
                sides = [(profile, below), (profile, above)]
                aggregate = count_verdict(aggregates, sides, (profile, verdict) if verdict else None)
                if aggregate is not None:
                    report_metric_issue(pipeline, aggregate, rows, verdict, key, lookup[profile], result)


    @staticmethod
    def _record_failure(log: logging.Logger, pipeline: Pipeline, lookup: Mapping[str, Any],
                        aggregates: Dict[Any, IssueAggregate], rows: List[Dict[str, Any]], profile: str,
                        result: Mapping[str, Any]) -> None:
        log.error(f"{profile}: failed ({result.get('error')}); its values are not tested")
        side = (profile, PROFILE_FAILED)
        aggregates[side] = IssueAggregate(name=PROFILE_FAILED, metric=lookup[profile], threshold=(None, None))
        aggregate = count_verdict(aggregates, [side], side)
        report_metric_issue(pipeline, aggregate, rows, PROFILE_FAILED, profile, lookup[profile], result)


class TimeseriesPipeline(SummaryScanPipeline):
    TYPE = "timeseries-metrics-issue"
    TAG = "Timeseries pipeline."

    def __init__(self, *, dataset: Any, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
                 metric_filter: Optional[List[str]] = None, threshold_lookup: Optional[Mapping[str, Any]],
                 comparison_dataset: Any = None, **kwargs: Any) -> None:
        store = Store()
        self.dataset = dataset
        self.comparison_dataset = comparison_dataset
        self.metric_filter = metric_filter
        self.threshold_lookup = threshold_lookup
        self.kwargs = kwargs
        self._open(store, issue_storage_limit=issue_storage_limit, **kwargs)

    def _default_steps(self) -> List[Step]:
        return [
            CalculateTimeseriesMetrics(dataset=self.dataset, comparison_dataset=self.comparison_dataset,
                                       metric_filter=self.metric_filter, **self.kwargs),
            TestMetricIssue(metrics_list=TIMESERIES_METRICS_REGISTRY, threshold_lookup=self.threshold_lookup,
                            **self.kwargs),
        ]
