"""The two steps every list registry of metrics and measures takes: a value-returning function
made to return a named record, and a function added to its registry once."""

from __future__ import annotations

import functools
from typing import Any, Callable, List


def register_once(registry: List[Callable[..., Any]], f: Callable[..., Any]) -> Callable[..., Any]:
    """Append `f` to `registry` unless it is there already, and return it unchanged."""
    if f not in registry:
        registry.append(f)
    return f


def named_record(record_type: Callable[[str, Any], Any], f: Callable[..., Any]) -> Callable[..., Any]:
    """`f` returning `record_type(name, value)`: its own name beside the value it computes."""

    @functools.wraps(f)
    def wrapped_metric(*args: Any, **kwargs: Any) -> Any:
        return record_type(f.__name__, f(*args, **kwargs))

    return wrapped_metric
