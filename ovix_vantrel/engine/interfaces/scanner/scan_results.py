"""Everything one scan found, and the record of the error that ended a scanned script."""

from __future__ import annotations

import traceback
from abc import ABC, abstractmethod
from types import FrameType
from typing import Any, Callable, Literal, TypedDict

from ovix_vantrel.engine.entities.scanner import AbstractDataState, ModelState, State


class ScanExceptionDict(TypedDict):
    type: str
    message: str
    filename: str | None
    line_number: int | None
    traceback: str | None


def exception_to_json(exc: BaseException, is_user_code_frame: Callable[[FrameType], Any] | None) -> ScanExceptionDict:
    """Describe ``exc`` at the deepest frame reached without leaving user code.

    The walk starts at the outermost traceback entry and goes deeper while the next
    entry's frame is user code; the full formatted traceback is kept for debugging.
    """
    entry = exc.__traceback__
    if entry is None:
        return {
            "type": type(exc).__name__,
            "message": str(exc),
            "filename": None,
            "line_number": None,
            "traceback": None,
        }
    reached = entry
    while reached.tb_next is not None and (
        is_user_code_frame is None or is_user_code_frame(reached.tb_next.tb_frame)
    ):
        reached = reached.tb_next
    return {
        "type": type(exc).__name__,
        "message": str(exc),
        "filename": reached.tb_frame.f_code.co_filename,
        "line_number": reached.tb_lineno,
        "traceback": "\n".join(traceback.format_exception(type(exc), exc, entry)),
    }


# The error type of a scan whose script took the trace hook away: nothing raised, but what ran after
# that line is missing from the scan.
TRACE_REMOVED = "TraceHookRemoved"


def trace_removed_report(line_number: int) -> ScanExceptionDict:
    """The scan's error record for a script that removed the scan's trace hook at `line_number`."""
    return {
        "type": TRACE_REMOVED,
        "message": (f"The script removed the scan's trace hook (sys.settrace) at line {line_number}: "
                    "what it ran after that line may be missing from the scan"),
        "filename": None,
        "line_number": line_number,
        "traceback": None,
    }


class AbstractCodeScannerResult(ABC):
    # Shared default until a tracer stores the scanned source's import statements.
    _imports: Any = []

    @property
    @abstractmethod
    def values(self) -> list[State]:
        """Every state the scan stored."""

    @property
    def imports(self) -> Any:
        return self._imports

    @property
    @abstractmethod
    def scan_errors(self) -> ScanExceptionDict | None:
        """The record of the exception that ended the scanned script, or None."""

    @imports.setter
    def imports(self, value: Any) -> None:
        self._imports = value

    @abstractmethod
    def get_model_state(self, name: str, line_number: int | None = None) -> ModelState | None:
        """A model state known under ``name`` (at ``line_number`` when given)."""

    @abstractmethod
    def get_dataframe_state(self, name: str, line_number: int | None = None) -> AbstractDataState | None:
        """A data state known under ``name`` (at ``line_number`` when given)."""

    @abstractmethod
    def list_dataframes(self) -> list[str]:
        """Variable names of all stored data states."""

    @abstractmethod
    def list_models(self) -> list[str]:
        """Variable names of all stored model states."""

    @abstractmethod
    def get_dataframe_state_by_object_id(self, object_id: int) -> AbstractDataState | None:
        """A data state of the object with this identity."""

    @abstractmethod
    def get_model_state_by_object_id(self, object_id: int) -> ModelState | None:
        """A model state of the object with this identity."""

    @abstractmethod
    def get_models(self) -> list[ModelState]:
        """All stored model states."""

    @abstractmethod
    def get_dataframes(self) -> list[AbstractDataState]:
        """All stored data states."""

    @abstractmethod
    def create_full_lineage_graph(self, graph_format: Literal["dot", "json"] = "dot") -> str:
        """The whole scan's lineage as DOT text or in the JSON graph form."""

    def lineage_labels(self) -> dict[State, str]:
        """Each recorded state's label as the full lineage draws it; none where no lineage is kept."""
        return {}

    @property
    def candidate_test_states(self) -> list[State]:
        return []

    @property
    def debug_candidate_test_states(self) -> list[State]:
        return []

    @property
    def training_validation_common_ancestors(self) -> set[AbstractDataState]:
        """Lowest common ancestors of each model's training data with its validation data.

        Features are paired only with features and labels only with labels; an empty
        training state counts as absent.
        """
        ancestors: set[AbstractDataState] = set()
        for model in self.get_models():
            if model.validation_dataset and model.training_dataset:
                for validation in model.validation_dataset:
                    ancestors |= model.training_dataset.get_lowest_common_ancestor_states(comparison_state=validation)
            if model.validation_labels and model.training_labels:
                for validation in model.validation_labels:
                    ancestors |= model.training_labels.get_lowest_common_ancestor_states(comparison_state=validation)
        return ancestors
