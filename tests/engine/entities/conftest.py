"""Small lineage graphs written as text, so each test shows the shape it exercises."""

from __future__ import annotations

from typing import Callable

import pandas as pd
import pytest

from ovix_vantrel.engine.entities.scanner import DataframeState


def build_lineage(spec: str) -> dict[str, DataframeState]:
    """``"R>D D>T"``: R is a parent of D, D of T. A label starting with "_" is nameless;
    a lone label is a state without links.

    The scanner keeps both sides of a link, so each edge adds to the parent's children too.
    """
    states: dict[str, DataframeState] = {}

    def state(label: str) -> DataframeState:
        if label not in states:
            names = set() if label.startswith("_") else {label}
            states[label] = DataframeState(line_no=1, value=pd.DataFrame({"a": [1]}), names=names)
        return states[label]

    for edge in spec.split():
        if ">" not in edge:
            state(edge)
            continue
        parent_label, child_label = edge.split(">")
        parent, child = state(parent_label), state(child_label)
        child.parent.add(parent)
        parent.children.add(child)
    return states


@pytest.fixture
def lineage() -> Callable[[str], dict[str, DataframeState]]:
    return build_lineage
