"""Decorators that map the fixed keyword names the metric callers use onto the parameter
names of a user's own metric function."""

from __future__ import annotations

import functools
import inspect
import warnings
from typing import Any, Callable


def keyword_map_decorator_factory(target_keyword: str, src_keyword: str) -> Callable[[Callable], Callable]:
    """Decorator passing the callers' `src_keyword` argument as `target_keyword`, and
    dropping keyword arguments the decorated function cannot take."""

    def keyword_map_decorator(f: Callable[..., Any]) -> Callable[..., Any]:
        @functools.wraps(f)
        def wrapped_function(*args: Any, **kwargs: Any) -> Any:
            if src_keyword in kwargs:
                kwargs[target_keyword] = kwargs.pop(src_keyword)
            # Read from `f` itself at every call, not through to what it wraps: in a stack of
            # these decorators only the innermost one filters.
            parameters = inspect.signature(f, follow_wrapped=False).parameters.values()
            if not any(p.kind is p.VAR_KEYWORD for p in parameters):
                positional = {p.name for p in parameters if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)}
                kwargs = {name: value for name, value in kwargs.items() if name in positional}
            return f(*args, **kwargs)

        return wrapped_function

    return keyword_map_decorator


def prediction_values(target_keyword: str) -> Callable[[Callable], Callable]:
    return keyword_map_decorator_factory(target_keyword, "pred")


def actual_values(akeyword: str) -> Callable[[Callable], Callable]:
    return keyword_map_decorator_factory(akeyword, "label")


def protected_values(akeyword: str) -> Callable[[Callable], Callable]:
    return keyword_map_decorator_factory(akeyword, "protected")


def data_values(akeyword: str) -> Callable[[Callable], Callable]:
    return keyword_map_decorator_factory(akeyword, "data")


def positive_outcome(akeyword: str) -> Callable[[Callable], Callable]:
    return keyword_map_decorator_factory(akeyword, "positive_outcome_label")


def negative_outcome(akeyword: str) -> Callable[[Callable], Callable]:
    return keyword_map_decorator_factory(akeyword, "negative_outcome_label")


def privileged_class(akeyword: str) -> Callable[[Callable], Callable]:
    return keyword_map_decorator_factory(akeyword, "privileged")


def unprivileged_class(akeyword: str) -> Callable[[Callable], Callable]:
    return keyword_map_decorator_factory(akeyword, "unprivileged")


def custom_metric(custom_metric_callable: Callable[..., Any]) -> Callable[..., Any]:
    """Deprecated: returns its argument unchanged."""
    warnings.warn("This function is deprecated.", DeprecationWarning, stacklevel=2)
    return custom_metric_callable
