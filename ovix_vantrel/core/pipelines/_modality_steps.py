"""What the embeddings, recommender and time-series scans share: choosing registry members by
name, calling a member only with the inputs it needs, the row count of the scanned data, and the
step that computes the chosen members."""

from __future__ import annotations

import inspect
import logging
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Mapping, Optional, Sequence

from ovix_vantrel.core.pipelines.step import Step

if TYPE_CHECKING:
    from ovix_vantrel.core.pipelines.pipeline import Pipeline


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


def row_count(frame: Any) -> int:
    """Rows of a pandas frame or of a frame that counts them itself (a Spark frame, by one job)."""
    return len(frame) if hasattr(frame, "__len__") else frame.count()


def whole_dataset_rows(store: Any, rows: Optional[int]) -> None:
    """Lets the segment "all" carry the scanned data's row count."""
    if rows is not None:
        store.global_segment_size = int(rows)


class RegistryMetricsStep(Step):
    """Computes the members of `REGISTRY` that the step's `metric_filter` chooses into the run
    store's `metrics`, by name, and lets the segment "all" carry the scanned rows."""

    REGISTRY: List[Callable[..., Any]] = []
    COMPUTED = ""  # the log line's words before the values
    metric_filter: Optional[Sequence[str]]

    def _value(self, member: Callable[..., Any]) -> Any:
        raise NotImplementedError

    def _rows(self) -> Optional[int]:
        raise NotImplementedError

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        self.metrics = select_members(self.REGISTRY, self.metric_filter)
        values: Dict[str, Any] = {}
        for member in self.metrics:
            values[member.__name__] = self._value(member)
        pipeline.store.metrics = values
        whole_dataset_rows(pipeline.store, self._rows())
        log.info(f"{self.COMPUTED} {values}")
