"""What the embeddings, recommender and time-series snapshots share."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Generic, Mapping, Optional, Type, TypeVar

from ovix_vantrel.core.config import PipelineDetails
from ovix_vantrel.core.snapshot_stage import SnapshotStatus
from ovix_vantrel.core.snapshots._common import ScanResult, new_snapshot, pipeline_results, same_snapshot
from ovix_vantrel.core.snapshots.snapshot_scans._tested_values import passed_keywords
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import refuse_untaken_keywords
from ovix_vantrel.core.store import Store

SideT = TypeVar("SideT", bound="SideSnapshot")


def refuse_unknown_options(operation: str, given: Mapping[str, Any], scan: Callable[..., Any], options: type) -> None:
    """Refuse by name, with the nearest known name, the further keywords of a scan that its declared
    options (a TypedDict) do not name, before anything runs."""
    refuse_untaken_keywords(operation, given, scan, passed_keywords(options))


@dataclass
class SideSnapshot:
    """Fields, equality and rebuilding of the snapshots of non-tabular data."""

    project: Any
    id: Optional[str]
    name: str
    dataset: Any
    comparison_dataset: Any
    pipeline_id: Optional[str]
    run_id: Optional[str]
    status: SnapshotStatus = SnapshotStatus.INITIAL
    # One store per snapshot: values a run keeps for one snapshot must not show through another.
    store: Store = field(default_factory=Store)

    def __eq__(self, other: object) -> bool:
        return same_snapshot(self, other, type(self))

    def __hash__(self) -> int:
        return hash(self.id)

    def run_pipeline(self, pipeline_class: Any, **arguments: Any) -> ScanResult:
        """The result tables of a pipeline run on the snapshot's datasets; nothing is recorded."""
        pipeline = pipeline_class(dataset=self.dataset, comparison_dataset=self.comparison_dataset, **arguments)
        pipeline.run()
        return pipeline_results(pipeline)

    @classmethod
    def from_json(cls: Type[SideT], record_json: Dict[str, Any], project: Any) -> SideT:
        """A snapshot rebuilt from its stored record's fields, without its datasets."""
        fields = {name: record_json[name] for name in ("id", "name", "status", "pipeline_id", "run_id")}
        return cls(project=project, dataset=None, comparison_dataset=None, **fields)


class InMemorySnapshotManager(Generic[SideT]):
    """Makes snapshots of one kind for a project; keeps none of them."""

    snapshot_class: Type[SideT]

    def __init__(self, aproject: Any) -> None:
        self._project = aproject

    def create(
        self,
        *,
        name: str,
        dataset: Any,
        comparison_dataset: Any = None,
        pipeline_details: Optional[PipelineDetails] = None,
        status: SnapshotStatus = SnapshotStatus.INITIAL,
    ) -> SideT:
        """A new snapshot of this manager's kind, kept in memory only (not stored).

        ``dataset`` is an embeddings dataset (``PandasEmbeddingsDataset``, ``SparkEmbeddingsDataset``:
        an item column and the vectors' components) for ``embeddings_snapshots``, or a time-series
        dataset (``PandasTimeSeriesDataset``, ``SparkTimeSeriesDataset``: values on a date index and
        optional predictions) for ``timeseries_snapshots``. ``comparison_dataset`` (optional) is a second
        one of the same kind, which the embeddings drift scan needs. ``name`` names the snapshot;
        ``pipeline_details`` ties it to a pipeline run (left None, it comes from the pipeline context
        entered, if any); ``status`` is its initial status.
        """
        pipeline_id = run_id = None
        if pipeline_details is not None:
            pipeline_id, run_id = pipeline_details.name, pipeline_details.run_id
        return new_snapshot(
            self.snapshot_class, self._project, pipeline_id, run_id, name=name, dataset=dataset,
            comparison_dataset=comparison_dataset, status=status,
        )
