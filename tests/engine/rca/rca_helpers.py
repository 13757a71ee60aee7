"""Hand-made scanned frames with lineage links."""

from __future__ import annotations

import pandas as pd

from ovix_vantrel.engine.entities.scanner import DataframeState


def frame(name: str, line: int = 1, **columns) -> DataframeState:
    value = pd.DataFrame(columns or {"a": [1.0, 2.0, 3.0]})
    return DataframeState(line_no=line, value=value, names={name} if name else set(), func_stack=("main",),
                          state_name=name or None)


def link(parent: DataframeState, child: DataframeState) -> None:
    child.parent.add(parent)
    parent.children.add(child)
