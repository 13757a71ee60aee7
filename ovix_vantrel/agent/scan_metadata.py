"""The states of a scan that an agent is told about: its models and the ends of its data lineage."""

from __future__ import annotations

from typing import Any, Callable, Iterable

from ovix_vantrel.engine.entities.scanner import AbstractDataState, ModelState


def key_states(states: Iterable[Any], on_other: Callable[[Any], None] | None = None) -> list[Any]:
    """Every model state, and every data state that starts (no parent) or ends (no child) the
    lineage, in scan order; `on_other` hears of each state that is neither kind."""
    kept = []
    for state in states:
        if isinstance(state, ModelState):
            kept.append(state)
        elif isinstance(state, AbstractDataState):
            if not state.children or not state.parent:
                kept.append(state)
        elif on_other is not None:
            on_other(state)
    return kept
