"""The column names a transformer gives the arrays it returns."""

from __future__ import annotations

from typing import Any

from ovix_vantrel.engine.implementations.scanner.pandas_objects import pandas_object_lacks

_NAMES_OUT_METHOD = "get_feature_names_out"


def names_given_by_transformer(transformer: Any, value: Any) -> list[str] | None:
    """The output names of `transformer`, whose method returned `value` into the user's code (a
    scaler fitted on a frame, a text vectoriser, a column transformer), when it knows them and
    they fit the array's columns; None otherwise.

    The method is the outermost frame of the library call, so `transformer` is the object the
    script called."""
    shape = getattr(value, "shape", None)
    if shape is None or len(shape) != 2 or pandas_object_lacks(transformer, type(transformer), _NAMES_OUT_METHOD):
        return None  # a frame's own methods (`frame.assign`) name no columns of what they return
    names_out = getattr(transformer, _NAMES_OUT_METHOD, None)
    if not callable(names_out):
        return None
    try:
        names = [str(name) for name in names_out()]
    except Exception:  # not fitted, or a step that cannot tell its names: the columns stay numbered
        return None
    return names if len(names) == shape[1] else None
