"""What every kind of snapshot shares: the three result tables, identity by id, pipeline identifiers."""

from __future__ import annotations

from typing import Any, Optional, Tuple

import pandas as pd

from ovix_vantrel.core.config import get_pipeline_details
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import records_tables

# What every snapshot module re-exports: the result tables' types and their maker.
__all__ = ["output_to_dataframe", "ScanResult", "SegmentsType", "IssuesType", "AggregateIssuesType"]

SegmentsType = pd.DataFrame
IssuesType = pd.DataFrame
AggregateIssuesType = pd.DataFrame
ScanResult = Tuple[SegmentsType, IssuesType, AggregateIssuesType]


def output_to_dataframe(output: Tuple[Any, Any, Any]) -> ScanResult:
    """Output results as a tuble of DataFrames

    :param output: A set of three result sets
    :return: Three tuples representing Segments, Issues and Aggregate Issues
    """
    return records_tables(*output)


def pipeline_results(pipeline: Any) -> ScanResult:
    """The three result tables of a pipeline that has run."""
    return output_to_dataframe((pipeline.get_segments(), pipeline.get_issues_output(), pipeline.get_aggregate_issues()))


def same_snapshot(snapshot: Any, other: object, kind: type) -> bool:
    """Snapshots of one kind are the same when they carry the same non-None id."""
    if not isinstance(other, kind):
        return False
    if snapshot.id is None:
        return False
    return snapshot.id == other.id


def new_snapshot(kind: Any, project: Any, pipeline_id: Optional[str], run_id: Optional[str], **fields: Any) -> Any:
    """A new snapshot of the kind for the project, tied to the pipeline run given, else to the one of
    the pipeline context entered, if any."""
    pipeline_id, run_id = pipeline_identifiers(pipeline_id, run_id)
    return kind(id=None, project=project, pipeline_id=pipeline_id, run_id=run_id, **fields)


def pipeline_identifiers(pipeline_id: Optional[str], run_id: Optional[str]) -> Tuple[Optional[str], Optional[str]]:
    """The identifiers given; those left None from the innermost pipeline context entered."""
    details = get_pipeline_details()
    if details is not None:
        if pipeline_id is None:
            pipeline_id = details.name
        if run_id is None:
            run_id = details.run_id
    return pipeline_id, run_id
