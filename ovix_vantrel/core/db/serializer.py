"""JSON text for the library database's JSON columns.

numpy floats become floats, numpy integers become integers, and NaN, -inf and
inf become the strings "nan", "-inf" and "inf".
"""

from __future__ import annotations

import dataclasses
import json
import math
from typing import Any

import numpy as np


class NumpyJsonEncoder(json.JSONEncoder):
    """Extend default JSON behaviour to support numpy values"""

    def default(self, o: Any) -> Any:
        if isinstance(o, np.integer):
            return int(o)
        if isinstance(o, np.floating):
            return float(o)
        if dataclasses.is_dataclass(o):
            return vars(o)
        return super().default(o)


def _walk_object_for_floats(obj: Any, _path: frozenset[int] = frozenset()) -> Any:
    # A container met again on the way down is a cycle: fail instead of
    # recursing until the interpreter gives up.
    if isinstance(obj, (list, tuple, dict)):
        if id(obj) in _path:
            raise ValueError("Circular reference detected")
        path = _path | {id(obj)}
        if isinstance(obj, dict):
            return {key: _walk_object_for_floats(value, path) for key, value in obj.items()}
        return [_walk_object_for_floats(item, path) for item in obj]
    if isinstance(obj, float) and not math.isfinite(obj):
        if math.isnan(obj):
            return "nan"
        return "inf" if obj > 0 else "-inf"
    return obj


def substitute_named_floats(obj: Any) -> Any:
    """Replace NaN and the infinities by their names in a copy of ``obj``.

    PostgreSQL's JSON fields do not accept the JavaScript-specific extensions
    NaN and Infinity, and the library database need not be SQLite.
    """
    # The walk builds new lists and dicts on its way down and leaves ``obj`` as it was, so no copy
    # of it is made first (a deep copy cost more than the walk itself).
    return _walk_object_for_floats(obj)


def json_serializer(obj: Any) -> str:
    """Custom serialiser"""
    return json.dumps(substitute_named_floats(obj), cls=NumpyJsonEncoder, allow_nan=False)
