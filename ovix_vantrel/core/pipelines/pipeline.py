"""Pipelines: ordered steps (or child pipelines) over one shared run store, with their result lists."""

from __future__ import annotations

import itertools
import logging
import random
import weakref
from datetime import datetime, timezone
from enum import Enum
from typing import Any, Callable, Dict, List, Optional, Union

import pandas as pd

from ovix_vantrel.core.issues import DEFAULT_ISSUE_LIMIT, DataIssue, Issue, IssueAggregate, Segment
from ovix_vantrel.core.pipelines.step import Step
from ovix_vantrel.core.store import Store

logger = logging.getLogger(__name__)

# Non-owning: registering a pipeline never keeps it alive.
_pipelines_by_id: "weakref.WeakValueDictionary[int, Pipeline]" = weakref.WeakValueDictionary()
# Every pipeline gets its own id, so `parent` resolves to the enclosing pipeline and never to itself.
_next_pipeline_id = itertools.count(1)


def stored_result(key: str) -> Callable[[Any], Any]:
    """A getter of one result that the pipeline's steps leave in its store (or a parent's)."""

    def get_result(self: "Pipeline") -> Any:
        return getattr(self.store, key)

    return get_result


class PipelineState(Enum):
    IDLE = 0
    RUNNING = 1
    FAILED = 2
    COMPLETE = 3


class Pipeline:
    TYPE = "base"

    def __init__(
        self,
        name: Optional[str] = None,
        steps: Optional[List[Union["Pipeline", Step]]] = None,
        store: Optional[Store] = None,
        inherit_store: Optional[Store] = None,
        parent_pipeline: Optional["Pipeline"] = None,
        record_to_db: bool = True,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs,
    ):
        self.name = name if name else self.default_pipeline_name()
        self.steps = steps
        if store is not None:
            self.store = store
        elif inherit_store is not None:
            self.store = Store(parent_store=inherit_store)
        elif getattr(self, "store", None) is None:
            self.store = Store()
        self.store.set_pipeline(self)
        self.state = PipelineState.IDLE
        self.deleted = False
        self.child_pipelines: List[Pipeline] = []
        self.id = next(_next_pipeline_id)
        self.log = logger.getChild(self.name)
        self.parent_id = parent_pipeline.id if parent_pipeline is not None else None
        self.start_date: Optional[datetime] = None
        self.record_to_db = record_to_db
        self.issues: List[Issue] = []
        self.dataissues: List[DataIssue] = []
        self.aggregate_issues: List[IssueAggregate] = []
        self.segments: List[Segment] = []
        self.issue_storage_limit = issue_storage_limit
        self.model = getattr(self, "model", None)
        _pipelines_by_id[self.id] = self

    def default_pipeline_name(self) -> str:
        return f"{self.TYPE.title().replace('-', '')}Pipeline{random.randint(1, 999):04d}"

    @property
    def parent(self) -> Optional["Pipeline"]:
        if self.parent_id is None:
            return None
        return _pipelines_by_id.get(self.parent_id)

    def init_steps(self) -> None:
        # Steps handed in, or built by an earlier run, stay as they are; a variant only says which
        # steps it builds for itself.
        if not self.steps:
            self.steps = self._default_steps()

    def _default_steps(self) -> List[Union["Pipeline", Step]]:
        raise NotImplementedError("Pipeline must define steps")

    def delete(self) -> None:
        self.deleted = True
        for child in self.child_pipelines:
            child.delete()
        if self.child_pipelines:
            self.log.warning("Also deleted child pipelines: " + ", ".join(child.name for child in self.child_pipelines))

    def undelete(self, data_pipeline_id) -> Optional["Pipeline"]:
        if data_pipeline_id == self.id:
            self.deleted = False
            return self
        for child in self.child_pipelines:
            found = child.undelete(data_pipeline_id)
            if found is not None:
                return found
        return None

    def get_metrics_for_pipeline(self) -> Dict[str, list]:
        return self.store.get("computed_metrics", {})

    def get_diff_metrics(self) -> Dict[str, list]:
        return self.store.get("diff_metrics", {})

    def get_protected_metrics(self) -> Dict[str, list]:
        return self.store.get("protected_metrics", {})

    def get_algorithm_class_name(self) -> Optional[str]:
        # Walks up the parents without recursion; a chain that comes back to a pipeline already seen ends.
        seen = set()
        pipeline: Optional[Pipeline] = self
        while pipeline is not None and id(pipeline) not in seen:
            seen.add(id(pipeline))
            if pipeline.model is not None:
                return getattr(pipeline.model, "NAME", "Unknown")
            if type(pipeline).get_algorithm_class_name is not Pipeline.get_algorithm_class_name and pipeline is not self:
                return pipeline.get_algorithm_class_name()
            pipeline = pipeline.parent
        return None

    def get_issues(self) -> pd.DataFrame:
        return pd.DataFrame()

    def get_issues_output(self) -> List[Issue]:
        return self.issues

    def get_dataissues_output(self) -> List[DataIssue]:
        return self.dataissues

    def get_segments(self) -> List[Segment]:
        return self.segments

    def get_aggregate_issues(self) -> List[IssueAggregate]:
        return self.aggregate_issues

    def add_issue(self, aissue: Issue) -> None:
        if len(self.issues) < self.issue_storage_limit:
            self.issues.append(aissue)

    def add_dataissue(self, aissue: DataIssue) -> None:
        self.dataissues.append(aissue)

    def add_aggregate_issue(self, aIssueAggregate: IssueAggregate) -> None:
        self.aggregate_issues.append(aIssueAggregate)

    def add_segment(self, segment: Segment) -> str:
        for stored in self.segments:
            if stored.business_rule == segment.business_rule:
                stored.tags.update(segment.tags)
                return stored.name
        self.segments.append(segment)
        return segment.name

    def run(self) -> None:
        self.init_steps()
        self.log.info("Starting pipeline")
        self.start_date = datetime.now(timezone.utc)
        self.state = PipelineState.RUNNING
        for results in (self.issues, self.dataissues, self.segments, self.aggregate_issues):
            results.clear()
        try:
            for step in self.steps:
                if isinstance(step, Pipeline):
                    self._run_phase(step)
                else:
                    step.execute(self.log, self)
            self.state = PipelineState.COMPLETE
        finally:
            if self.state == PipelineState.RUNNING:
                self.state = PipelineState.FAILED
        self.log.info("Completed pipeline")

    def _run_phase(self, child: "Pipeline") -> None:
        self.log.info("Start Phase " + child.name)
        if not child.parent_id:
            child.parent_id = self.id if self.id else self.parent_id
        child.store = self.store
        child.run()
        self.log.info("Completed Phase " + child.name)

    def __repr__(self) -> str:
        return f"<{self.name} ({self.id})>"

    def add_tag(self, tag: Any) -> None:
        self.store.set_default("tags", [])
        self.store.tags.append(tag)

    def __getstate__(self) -> Dict[str, Any]:
        return {key: value for key, value in self.__dict__.items() if key != "log"}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        if "name" in state:
            state["log"] = logger.getChild(state["name"])
        self.__dict__.update(state)
