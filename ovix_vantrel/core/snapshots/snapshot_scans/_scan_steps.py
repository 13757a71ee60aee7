"""Steps the data-quality and leakage scans share beyond those of every scan: the test of a single
upper bound, the whole-dataset volume, and the calculation handlers a back-end may register."""

from __future__ import annotations

import dataclasses
import inspect
import numbers
from typing import Any, Callable, Dict, Mapping, Optional, Set

from ovix_vantrel.core.calculation_handlers import get_calculation_handler
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.issues.issues import IssueAggregate, IssueBuilder
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import (
    global_segment,
    is_not_computable,
    refuse_unless_share,
)
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import AbstractSnapshotScan
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult


def as_whole_dataset(result: ScanResult, dataset: Any) -> ScanResult:
    """The result with its "all" segments made global and sized to the dataset's rows."""
    rows = int(dataset.number_of_samples)
    segments = [
        dataclasses.replace(segment, is_global=True, number_of_samples=rows, total_number_of_samples=rows)
        if segment.name == "all"
        else segment
        for segment in result.segments
    ]
    return dataclasses.replace(result, segments=segments)


def above(value: Any, bound: float) -> bool:
    """Whether a computed value lies strictly above the bound; a value that cannot be computed never does."""
    return not is_not_computable(value) and value > bound


def refuse_negative_threshold(threshold: Any) -> None:
    """A negative upper bound would report every value, under a threshold whose bounds are upside down."""
    if isinstance(threshold, numbers.Real) and threshold < 0:
        raise ValueError(f"The threshold cannot be negative: {threshold}.")


def backend_handler(calculation_name: str, dataset: Any) -> Optional[Callable[..., Any]]:
    """The handler a back-end registered for the dataset's exact class, if any."""
    return get_calculation_handler(calculation_name, type(dataset))


def is_pandas(dataset: Any) -> bool:
    return dataset.data_backend == DataBackend.PANDAS


def checked_result(result: Any, expected: type, message_start: str, handler: Callable[..., Any]) -> Any:
    """A handler's result when it is of the expected type, else ValueError naming the handler."""
    if not isinstance(result, expected):
        raise ValueError(f"{message_start} Handler {getattr(handler, '__name__', handler)} returned a {type(result)}.")
    return result


class DataQualityScan(AbstractSnapshotScan):
    """A scan of one dataset-wide check; a threshold it takes is an upper bound on a share of cells,
    unless the member says otherwise."""

    @classmethod
    def argument_rules(cls) -> Optional[Mapping[str, Callable[[Any, str], None]]]:
        return {"threshold": refuse_unless_share}

    @classmethod
    def check_arguments(cls, **arguments: Any) -> None:
        refuse_negative_threshold(arguments.get("threshold"))

    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        # A check advertises what its execute takes, with the same defaults, so each default is stated once;
        # the issue storage limit is no parameter of the check, as in every other scan.
        parameters = inspect.signature(cls.execute).parameters.values()
        return {
            parameter.name: parameter.default
            for parameter in parameters
            if parameter.default is not parameter.empty and parameter.name != "issue_storage_limit"
        }


def upper_bound_result(
    values: Mapping[Optional[str], Any], *, issue_name: str, threshold: float, bound: float, tags: Set[str], dataset: Any
) -> ScanResult:
    """One issue per value strictly above `bound` (keyed by its feature, or None for the whole
    dataset), counted by one aggregate under the threshold (0, threshold)."""
    segment = global_segment(tags, dataset.number_of_samples)
    builder = IssueBuilder()
    aggregate = IssueAggregate(name=issue_name, threshold=(0, threshold))
    issues = []
    for feature, value in values.items():
        if above(value, bound):
            issue = (
                builder.reset()
                .add_feature_name(feature)
                .add_measure(None, value)
                .add_issue_name(issue_name)
                .add_segment("all")
                .add_threshold((0, threshold))
                .build()
            )
            issues.append(issue)
            aggregate.add_issue_found(issue)
        else:
            aggregate.add_issue_tested()
    return ScanResult(segments=[segment], issues=issues, aggregate_issues=[aggregate], metrics={})
