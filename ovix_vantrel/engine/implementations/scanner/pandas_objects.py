"""What a plain pandas frame or series has as attributes, told without asking the object itself."""

from __future__ import annotations

import sys
from typing import Any


def pandas_name_axis(value: Any, value_type: type) -> Any:
    """The labels in which the attribute hook of a plain pandas frame or series finds names (its
    columns, its index); None for any other value."""
    pandas = sys.modules.get("pandas")
    if pandas is None:
        return None
    generic = sys.modules.get("pandas.core.generic")
    hook = getattr(getattr(generic, "NDFrame", None), "__getattr__", None)
    if value_type is pandas.DataFrame and value_type.__getattr__ is hook:
        return value.columns
    if value_type is pandas.Series and value_type.__getattr__ is hook:
        return value.index
    return None


def pandas_object_lacks(value: Any, value_type: type, name: str) -> bool:
    """True for a plain pandas frame or series that cannot have the attribute `name`: no label, own
    attribute or class attribute of that name. Asking the frame itself runs pandas' attribute hook,
    several calls and a caught error each time, for every frame a traced call returns."""
    axis = pandas_name_axis(value, value_type)
    if axis is None:
        return False
    # Labels that are a range of numbers (a series' default row labels) are never looked in for a
    # name, by the hook as by this test.
    labelled = type(axis) is not sys.modules["pandas"].RangeIndex and name in axis
    return not labelled and name not in vars(value) and not hasattr(value_type, name)
