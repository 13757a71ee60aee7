"""What the snapshot operations that run pipelines share: the refusals made before a scan is recorded,
the recorded scan around the pipelines, and the default minimum segment size."""

from __future__ import annotations

from contextlib import contextmanager
from typing import Any, Dict, Iterator, List, Optional, Sequence

from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.datasets.bias_dataset import BiasDataset
from ovix_vantrel.core.db.events import Events, handle_event
from ovix_vantrel.core.issues import Issue, IssueAggregate, Segment
from ovix_vantrel.core.pipelines.data_pipeline import MISSING_BIAS_PARAMS
from ovix_vantrel.core.pipelines.pipeline import Pipeline, PipelineState
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import _mark_failed_quietly
from ovix_vantrel.core.snapshots.types import SnapshotScanType

# Share of the analysed rows below which a segment is too small to report.
SEGMENT_SIZE_SHARE = 0.02


def refuse_backend(dataset: Any, operation: str) -> None:
    if dataset.data_backend != DataBackend.PANDAS:
        raise NotImplementedError(f"{operation} not implemented for {dataset.data_backend} backend.")


def refuse_non_bias_dataset(dataset: Any) -> None:
    if not isinstance(dataset, BiasDataset):
        raise ValueError(
            f"The snapshot (class {type(dataset)}) does  not contain an appropriate dataset for this scan."
        )


def refuse_unless_pandas_bias_dataset(dataset: Any, operation: str) -> None:
    """A missing dataset is refused as not a bias dataset, before its back end is asked for."""
    if dataset is None:
        refuse_non_bias_dataset(dataset)
    refuse_backend(dataset, operation)
    refuse_non_bias_dataset(dataset)


def refuse_missing_bias_params(bias_params: Any) -> None:
    """The fairness baseline needs bias parameters; without them the scan is refused unrecorded."""
    if not bias_params:
        raise ValueError(MISSING_BIAS_PARAMS)


def default_segment_size(dataset: Any) -> float:
    """A share of the training rows, or of the validation rows of a dataset without training rows;
    a real number, not rounded."""
    rows = dataset.number_of_training_samples
    if not rows > 0:
        rows = dataset.number_of_validation_samples
    return rows * SEGMENT_SIZE_SHARE


@contextmanager
def recorded_scan(snapshot: Any, scan_type: SnapshotScanType) -> Iterator[Any]:
    """The scan record of the work inside the block; a block that raises leaves it failed, never started."""
    scan_ref: Dict[str, Any] = {}
    handle_event(Events.SCAN_STARTED, snapshot, scan_ref, scan_type)
    scan_record = scan_ref["scan"]
    try:
        yield scan_record
    except BaseException:
        _mark_failed_quietly(scan_record)
        raise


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
