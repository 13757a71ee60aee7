"""What the recommenders share when they bind a template to scanned states."""

from __future__ import annotations

from typing import TYPE_CHECKING, Iterable

from ovix_vantrel.engine.entities.scanner import AbstractDataState

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner import State


def describe_state(state: State) -> dict:
    """The record of a bound state in a test's metadata, keys in their fixed order."""
    return {"names": list(state.names), "line_no": state.line_no, "state_id": str(state.state_id)}


def data_parents(state: State) -> list[AbstractDataState]:
    """The state's direct lineage parents that are data, in a stable order.

    A dataframe can be derived from a model or an agent (predictions, generated tables);
    such parents carry no columns to compare with, so they take no part.
    """
    parents: Iterable[State] = state.parent
    return sorted((parent for parent in parents if isinstance(parent, AbstractDataState)),
                  key=lambda parent: (parent.line_no, str(parent.state_id)))


def distinct(tests: list) -> list:
    """Drop repeated tests (same alias, version and parameters), keeping the first of each."""
    return list(dict.fromkeys(tests))


def same_data(state: State, other: State | None) -> bool:
    """Whether two states hold one object: a comparison of the two would compare data with itself."""
    return other is not None and (state is other or state.object_id == other.object_id)
