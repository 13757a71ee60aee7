"""The three tables every snapshot test operation returns."""

from __future__ import annotations

from typing import Any, Tuple

import pandas as pd

from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import _records_table

SegmentsType = pd.DataFrame
IssuesType = pd.DataFrame
AggregateIssuesType = pd.DataFrame
ScanResult = Tuple[SegmentsType, IssuesType, AggregateIssuesType]


def output_to_dataframe(output: Tuple[Any, Any, Any]) -> ScanResult:
    """Output results as a tuble of DataFrames

    :param output: A set of three result sets
    :return: Three tuples representing Segments, Issues and Aggregate Issues
    """
    return _records_table(output[0]), _records_table(output[1]), _records_table(output[2])
