"""What the snapshot operations that run pipelines share: the refusals made before a scan is recorded,
the finish of the recorded scan around the pipelines, and the default minimum segment size."""

from __future__ import annotations

from typing import Any, List, Optional, Sequence

import numpy as np
import pandas as pd

from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.datasets.bias_dataset import BiasDataset
from ovix_vantrel.core.db.events import Events, handle_event
from ovix_vantrel.core.issues import Issue, IssueAggregate, Segment
from ovix_vantrel.core.pipelines.data_pipeline import MISSING_BIAS_PARAMS
from ovix_vantrel.core.pipelines.pipeline import Pipeline, PipelineState

# Share of the analysed rows below which a segment is too small to report.
SEGMENT_SIZE_SHARE = 0.02


def refuse_backend(dataset: Any, operation: str, scan: Optional[str] = None) -> None:
    """Refuse a dataset of another back end before any work; ``scan`` names the operation the caller
    ran where the refusal's first sentence names another (``operation`` by default)."""
    if dataset.data_backend != DataBackend.PANDAS:
        raise NotImplementedError(
            f"{operation} not implemented for {dataset.data_backend} backend. {scan or operation} takes pandas "
            "datasets only: build them from pandas frames (a Spark frame's toPandas()) with the pandas dataset "
            "builders, such as BiasDatasetBuilder."
        )


def refuse_non_bias_dataset(dataset: Any, operation: str) -> None:
    """The refusal says which kind of dataset the operation needs and how to build one."""
    if not isinstance(dataset, BiasDataset):
        raise ValueError(
            f"The snapshot (class {type(dataset)}) does not contain an appropriate dataset for this scan. "
            f"{operation} needs a bias dataset: build it with BiasDatasetBuilder, naming the protected column "
            "in its bias_params."
        )


def refuse_unless_pandas_bias_dataset(dataset: Any, operation: str) -> None:
    """A missing dataset is refused as not a bias dataset, before its back end is asked for."""
    if dataset is None:
        refuse_non_bias_dataset(dataset, operation)
    refuse_backend(dataset, operation)
    refuse_non_bias_dataset(dataset, operation)


def refuse_missing_bias_params(bias_params: Any) -> None:
    """The fairness baseline needs bias parameters; without them the scan is refused unrecorded."""
    if not bias_params:
        raise ValueError(MISSING_BIAS_PARAMS)


def _holds_text(column: pd.Series) -> bool:
    if pd.api.types.is_numeric_dtype(column.dtype) or pd.api.types.is_bool_dtype(column.dtype):
        return False
    try:
        np.asarray(column.dropna(), dtype=np.float64)
    except (TypeError, ValueError):
        return True
    return False


def refuse_unless_numeric_and_complete(datasets: Sequence[Any], operation: str) -> None:
    """Binning, clustering and the association measures of these pipelines work on numbers only and
    on complete rows: text categories or missing values are refused here, naming the columns, instead
    of failing deep inside a library."""
    text: List[Any] = []
    missing: List[Any] = []
    for dataset in datasets:
        frames = [dataset.features_training, dataset.features_validation]
        for name in dataset.feature_names:
            columns = [frame[name] for frame in frames if name in frame.columns and len(frame)]
            if any(_holds_text(column) for column in columns) and name not in text:
                text.append(name)
            if any(column.isna().any() for column in columns) and name not in missing:
                missing.append(name)
    if not (text or missing):
        return
    reasons = []
    if text:
        reasons.append(f"text categories in {', '.join(repr(name) for name in text)}")
    if missing:
        reasons.append(f"missing values in {', '.join(repr(name) for name in missing)}")
    raise ValueError(
        f"{operation} needs numeric categories and complete rows, but the dataset holds {' and '.join(reasons)}. "
        "Encode the categories as numbers (the label encoders used can be passed as `encoders` to the root-cause "
        "scans, which then show the categories) and fill or drop the missing values before building the dataset."
    )


def default_segment_size(dataset: Any) -> float:
    """A share of the training rows, or of the validation rows of a dataset without training rows;
    a real number, not rounded."""
    rows = dataset.number_of_training_samples
    if not rows > 0:
        rows = dataset.number_of_validation_samples
    return rows * SEGMENT_SIZE_SHARE


def finish_scan(snapshot: Any, scan_record: Any, pipelines: Sequence[Pipeline], operation: str) -> None:
    handle_event(Events.SCAN_FINISHED, snapshot, scan_record, list(pipelines), operation)


class ResultsPipeline(Pipeline):
    """The results an operation derived from completed pipelines, held as a completed pipeline so the
    scan records exactly what the operation returns."""

    TYPE = "results"

    def __init__(self, segments: List[Segment], issues: List[Issue], aggregates: List[IssueAggregate],
                 name: Optional[str] = None):
        super().__init__(name=name, steps=[], record_to_db=False)
        self.segments = list(segments)
        self.issues = list(issues)
        self.aggregate_issues = list(aggregates)
        self.state = PipelineState.COMPLETE
