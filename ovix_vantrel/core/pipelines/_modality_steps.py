"""What the embeddings, recommender and time-series scans share: choosing registry members by
name, calling a member only with the inputs it needs, and testing one value per metric against
its interval."""

from __future__ import annotations

import inspect
import logging
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core.issues.issues import IssueAggregate, IssueBuilder
from ovix_vantrel.core.pipelines._threshold_steps import register_whole_dataset, report_segments
from ovix_vantrel.core.pipelines.pipeline import Pipeline, Step

Interval = Tuple[Any, Any]
SUMMARY_COLUMNS = ["issue", "feature", "metric", "segment"]
BOTH_IGNORED = "Both the upper and lower threshold cannot be ignored."


def select_members(registry: List[Callable[..., Any]], metric_filter: Optional[Sequence[str]]) -> List[Callable[..., Any]]:
    """The registry itself without a filter, else its members named in the filter, in registry order."""
    if metric_filter is None:
        return registry
    wanted = set(metric_filter)
    return [member for member in registry if member.__name__ in wanted]


def lacks_inputs(member: Callable[..., Any], arguments: Mapping[str, Any]) -> bool:
    """True when the member has a required parameter that the call would leave absent (or None)."""
    try:
        parameters = inspect.signature(member).parameters.values()
    except (TypeError, ValueError):
        return False
    kinds = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
    return any(p.kind in kinds and p.default is inspect.Parameter.empty and arguments.get(p.name) is None
               for p in parameters)


def summary_table(rows: List[Dict[str, Any]]) -> pd.DataFrame:
    return pd.DataFrame(rows, columns=SUMMARY_COLUMNS) if rows else pd.DataFrame(columns=SUMMARY_COLUMNS)


def not_computable(value: Any) -> bool:
    if value is None:
        return True
    try:
        return bool(np.isnan(value))
    except TypeError:
        return False


class MetricThresholdTest(Step):
    """Tests every metric value of the run store against its (lower, upper) interval, both bounds
    inclusive; a value outside gives one issue named after the metric and the side it fell out of.
    A value that cannot be computed (NaN or None) counts as tested and is never an issue."""

    def __init__(
        self,
        threshold_interval: Interval = (0.5, 1.0),
        metric_thresholds: Optional[Mapping[str, Interval]] = None,
        metrics_list: Optional[List[Callable[..., Any]]] = None,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = False,
        **kwargs: Any,
    ) -> None:
        self.threshold_interval = threshold_interval
        self.metrics_list = metrics_list if metrics_list is not None else []
        self.threshold_lookup = metric_thresholds if metric_thresholds else {}
        self.ignore_lower_threshold = ignore_lower_threshold
        self.ignore_upper_threshold = ignore_upper_threshold

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        store = pipeline.store
        rows: List[Dict[str, Any]] = []
        builder = IssueBuilder()
        metrics_lookup = {member.__name__: member for member in self.metrics_list}
        register_whole_dataset(store, None)
        report_segments(pipeline, metrics_lookup)
        aggregates: Dict[str, IssueAggregate] = {}
        for name, value in store.metrics.items():
            interval = self.threshold_lookup.get(name, self.threshold_interval)
            lower, upper = interval
            below, above = f"{name}_below_threshold", f"{name}_above_threshold"
            sides = ([] if self.ignore_lower_threshold else [below]) + ([] if self.ignore_upper_threshold else [above])
            log.info(f"Threshold issues {sides}")
            for side in sides:
                aggregates[side] = IssueAggregate(name=side, metric=metrics_lookup[name], threshold=interval)
            if not_computable(value):
                log.info(f"{name}: not computable")
                for side in sides:
                    aggregates[side].add_issue_tested()
                continue
            low = min(value, lower) if self.ignore_lower_threshold else lower
            high = max(value, upper) if self.ignore_upper_threshold else upper
            log.info(f"Min threshold = {low}, Max threshold = {high}")
            if low <= value <= high:
                outcome = None
            else:
                outcome = below if low > value else above
            for side in sides:
                if side != outcome:
                    aggregates[side].add_issue_tested()
            if outcome is None:
                continue
            rows.append({"issue": outcome, "feature": None, "metric": name, "segment": ["all"]})
            issue = (builder.reset().add_issue_name(outcome).add_metric(metrics_lookup[name], value)
                     .add_segment("all").add_threshold(aggregates[outcome].threshold).build())
            pipeline.add_issue(issue)
            aggregates[outcome].add_issue_found(issue)
        for aggregate in aggregates.values():
            pipeline.add_aggregate_issue(aggregate)
        store.issues_summary = summary_table(rows)


def row_count(frame: Any) -> int:
    """Rows of a pandas frame or of a frame that counts them itself (a Spark frame, by one job)."""
    return len(frame) if hasattr(frame, "__len__") else frame.count()


def whole_dataset_rows(store: Any, rows: Optional[int]) -> None:
    """Lets the segment "all" carry the scanned data's row count."""
    if rows is not None:
        store.global_segment_size = int(rows)
