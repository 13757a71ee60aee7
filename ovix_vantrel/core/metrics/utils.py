"""Dispatch of a metric call to a handler registered for the type of its data."""

from __future__ import annotations

import functools
from typing import Any, Callable, Mapping, Optional, Sequence

FloatFunctionOrNoneType = Optional[Callable[..., float]]
GetProxyHandlerType = Callable[[str, Any], FloatFunctionOrNoneType]


def _verify_type(arg: Any, enforce_type: type) -> None:
    if not isinstance(arg, enforce_type):
        raise TypeError(f"First positional argument must be of type {enforce_type}.")


def _verify_kwargs_type(arg_name: str, kwargs: Mapping[str, Any], enforce_type: type) -> None:
    if not isinstance(kwargs.get(arg_name), enforce_type):
        raise TypeError(f"Argument {arg_name} must be of type {enforce_type}.")


def with_handler(
    get_proxy_function: GetProxyHandlerType,
    metric_name: Optional[str] = None,
    arg_names: Sequence[str] = ("data", "pred"),
    enforce_type: Optional[type] = None,
) -> Callable[[Callable[..., float]], Callable[..., float]]:
    """Decorator routing each call to the handler registered for the data's exact type,
    else to the metric itself. The data is the first of `arg_names` given by keyword
    (and not None), else the first positional argument."""

    def decorator(metric_func: Callable[..., float]) -> Callable[..., float]:
        @functools.wraps(metric_func)
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            matched_name = next((name for name in arg_names if kwargs.get(name) is not None), None)
            if matched_name is not None:
                handler_type = type(kwargs[matched_name])
            elif args:
                handler_type = type(args[0])
            else:
                raise ValueError(f"None of the specified argument names {arg_names} were found in kwargs.")

            handler = get_proxy_function(metric_name or metric_func.__name__, handler_type)
            if handler is not None:
                return handler(*args, **kwargs)
            if enforce_type is not None:
                if matched_name is not None:
                    _verify_kwargs_type(matched_name, kwargs, enforce_type)
                else:
                    _verify_type(args[0], enforce_type)
            return metric_func(*args, **kwargs)

        return wrapper

    return decorator
