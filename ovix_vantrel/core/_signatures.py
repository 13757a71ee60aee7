"""Parameter lists that several public callables share, declared once.

Python makes every function spell out its own parameters. Where sibling steps and pipelines take the
same arguments, one declaration (or one body) serves them all here, while each callable still shows
its own full parameter list, defaults included, to callers, `help()` and `inspect.signature`.
"""

from __future__ import annotations

import dataclasses
import functools
import inspect
import types
from typing import Any, Callable, Mapping, Optional, Sequence, TypeVar

F = TypeVar("F", bound=Callable[..., Any])
R = TypeVar("R")

_POSITIONAL = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)


def with_defaults(function: F, **defaults: Any) -> F:
    """A copy of `function` that runs the same body and differs only in the defaults named."""
    parameters = inspect.signature(function).parameters
    unknown = sorted(set(defaults) - set(parameters))
    if unknown:
        raise TypeError(f"{function.__qualname__} has no parameters named {unknown}")
    copy = types.FunctionType(
        function.__code__, function.__globals__, function.__name__, None, function.__closure__
    )
    copy.__defaults__ = tuple(
        defaults.get(name, parameter.default)
        for name, parameter in parameters.items()
        if parameter.kind in _POSITIONAL and parameter.default is not parameter.empty
    ) or None
    if function.__kwdefaults__:
        copy.__kwdefaults__ = {name: defaults.get(name, value) for name, value in function.__kwdefaults__.items()}
    copy.__annotations__ = dict(function.__annotations__)
    copy.__doc__, copy.__qualname__, copy.__module__ = function.__doc__, function.__qualname__, function.__module__
    return copy  # type: ignore[return-value]


def parameters_of(source: Callable[..., Any]) -> Callable[[F], F]:
    """For a callable that hands all its (keyword-only) arguments on to `source`: callers and
    `inspect.signature` see `source`'s parameters, and a wrong call fails as it would there."""

    def decorate(function: F) -> F:
        function.__signature__ = inspect.signature(source)  # type: ignore[attr-defined]
        return function

    return decorate


def bind_as_called(
    signature: inspect.Signature, name: str, args: tuple, kwargs: dict, partial: bool = False
) -> inspect.BoundArguments:
    """`args` and `kwargs` bound to `signature`; a call that does not fit fails as the interpreter's own
    would, naming the callable `name`, which a bare `Signature.bind` leaves out."""
    try:
        return (signature.bind_partial if partial else signature.bind)(*args, **kwargs)
    except TypeError as error:
        raise TypeError(f"{name}() {error}") from None


def spread(
    group: type,
    into: str,
    order: Optional[Sequence[str]] = None,
    rename: Optional[Mapping[str, str]] = None,
    keyword_only: bool = False,
) -> Callable[[Callable[..., R]], Callable[..., R]]:
    """Lets the decorated function receive the fields of the dataclass `group` as one object, its
    parameter `into`, while callers pass them one by one in that place (in field order, or `order`),
    by position or name, or by name only when `keyword_only`.

    The fields' defaults and annotations are the parameters' own, so a group's default changes in
    one place for every callable that takes it. `order` may leave fields out: callers cannot pass
    those, and the object holds their defaults. `rename` gives a field another name for callers of
    this function only; the object keeps the field's own name.
    """
    fields = {field.name: field for field in dataclasses.fields(group)}
    names = list(fields) if order is None else list(order)
    if len(set(names)) != len(names) or not set(names) <= set(fields):
        raise TypeError(f"order {names} names a field of {group.__name__} twice or one it does not have")
    made = [name for name in names if fields[name].default_factory is not dataclasses.MISSING]
    if made:
        # A signature shows one default value; a factory's fresh value per call cannot be shown, and
        # taking the field as required instead would change what callers must pass.
        raise TypeError(f"fields {made} of {group.__name__} have a default factory, which a signature cannot show")
    public_names = {name: name for name in names}
    for name, public_name in (rename or {}).items():
        if name not in public_names:
            raise TypeError(f"{name!r} is not a field of {group.__name__} that this function takes")
        public_names[name] = public_name
    kind = inspect.Parameter.KEYWORD_ONLY if keyword_only else inspect.Parameter.POSITIONAL_OR_KEYWORD
    spread_out = [
        inspect.Parameter(
            public_names[name],
            kind,
            # A field without a default is a parameter the caller must pass.
            default=inspect.Parameter.empty if fields[name].default is dataclasses.MISSING else fields[name].default,
            annotation=fields[name].type,
        )
        for name in names
    ]

    # The spread parameters exist only at run time, so type checkers are told "any arguments" rather
    # than the declared signature, which would flag every correct call that names a field.
    def decorate(function: Callable[..., R]) -> Callable[..., R]:
        own = inspect.signature(function)
        parameters = list(own.parameters.values())
        at = [parameter.name for parameter in parameters].index(into)
        public = own.replace(parameters=parameters[:at] + spread_out + parameters[at + 1 :])
        extra = next(
            (parameter.name for parameter in parameters if parameter.kind is inspect.Parameter.VAR_KEYWORD), None
        )

        @functools.wraps(function)
        def call(*args: Any, **kwargs: Any) -> Any:
            arguments = bind_as_called(public, function.__qualname__, args, kwargs).arguments
            given = {name: arguments.pop(public_names[name]) for name in names if public_names[name] in arguments}
            more = arguments.pop(extra, {}) if extra else {}
            return function(**arguments, **{into: group(**given)}, **more)

        call.__signature__ = public  # type: ignore[attr-defined]
        return call

    return decorate
