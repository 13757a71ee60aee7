"""Argument configuration"""

from __future__ import annotations

import dataclasses
import functools
import inspect
import json
import uuid
from contextlib import contextmanager
from dataclasses import dataclass
from inspect import Parameter, Signature
from pathlib import Path
from typing import Any, Callable, Dict, Generator, List, Optional, TypeVar, Union

from ovix_vantrel.core._nearest_names import with_nearest
from ovix_vantrel.core.biasparams import BiasParams

FuncT = TypeVar("FuncT", bound=Callable[..., Any])

# The run context of the process. The lists are changed in place, never rebound, so every
# importer sees the same stacks.
_current_config: list = []
_current_overriden_config: dict = {}
_current_scan_names: list = []


def _bind_as_called(
    signature: inspect.Signature, name: str, args: tuple, kwargs: dict, partial: bool = False
) -> inspect.BoundArguments:
    """`args` and `kwargs` bound to `signature`; a call that does not fit fails as the interpreter's own
    would, naming the callable `name`, which a bare `Signature.bind` leaves out."""
    try:
        return (signature.bind_partial if partial else signature.bind)(*args, **kwargs)
    except TypeError as error:
        unknown = _unknown_keyword(signature, kwargs)
        if unknown is not None:
            known = [parameter for parameter in signature.parameters if parameter not in ("self", "cls")]
            raise TypeError(f"{name}() got an unexpected keyword argument {with_nearest(unknown, known)}") from None
        raise TypeError(f"{name}() {error}") from None


def keywords_checked(fn: FuncT) -> FuncT:
    """`fn`, refusing a call that does not fit its signature as the interpreter would, with the nearest
    parameter named for an unknown keyword (a misspelling)."""
    signature = inspect.signature(fn)
    name = fn.__qualname__

    @functools.wraps(fn)
    def checked(*args, **kwargs):
        _bind_as_called(signature, name, args, kwargs)
        return fn(*args, **kwargs)

    return checked  # type: ignore[return-value]


def _unknown_keyword(signature: inspect.Signature, kwargs: dict) -> Optional[str]:
    """The first keyword the signature has no parameter for, unless it takes any keyword."""
    parameters = signature.parameters
    if any(parameter.kind is inspect.Parameter.VAR_KEYWORD for parameter in parameters.values()):
        return None
    return next((key for key in kwargs if key not in parameters
                 or parameters[key].kind is inspect.Parameter.POSITIONAL_ONLY), None)


@dataclass(frozen=True)
class PipelineDetails:
    name: str
    run_id: str


_current_pipeline_and_run_ids: List[PipelineDetails] = []


class DataclassEnhancedJSONEncoder(json.JSONEncoder):
    def default(self, o):
        # Fields as they are, not dataclasses.asdict: asdict deep-copies every field first, which
        # for a record holding datasets (a snapshot passed to a scan) copies whole frames only to
        # find that they cannot be written. Nested dataclasses come back here one by one.
        if dataclasses.is_dataclass(o) and not isinstance(o, type):
            return {field.name: getattr(o, field.name) for field in dataclasses.fields(o)}
        return super().default(o)


def _read_config_file(src: Union[str, Path]) -> Any:
    # Bytes in: the JSON reader detects UTF-8, UTF-16 or UTF-32 itself.
    with open(str(src), "rb") as config_file:
        return json.load(config_file)


@contextmanager
def _pushed(stack: List[Any], item: Any) -> Generator[None, None, None]:
    """`item` on top of `stack` for the block."""
    depth = len(stack)
    stack.append(item)
    try:
        yield None
    finally:
        # Back to the depth of entry, so items pushed inside the block leave with it,
        # and a stack cleared inside the block stays cleared.
        del stack[depth:]


@contextmanager
def ovix_config(src: Union[str, Path]):
    with _pushed(_current_config, _read_config_file(src)):
        yield None


@contextmanager
def ovix_pipeline_details(pipeline_name: str, run_id: Optional[str] = None) -> Generator[PipelineDetails, None, None]:
    if run_id is None:
        run_id = str(uuid.uuid4())
    details = PipelineDetails(name=pipeline_name, run_id=run_id)
    with _pushed(_current_pipeline_and_run_ids, details):
        yield details


def load_config(src: Union[str, Path]) -> Dict:
    """Load a configuration"""
    config = _read_config_file(src)
    _current_config.append(config)
    return config


def get_config() -> Dict:
    return _current_config[-1] if _current_config else None


def get_function_config() -> Optional[Dict]:
    if not _current_scan_names:
        return None
    current_scan = _current_scan_names[-1]
    return {current_scan: _current_overriden_config[current_scan]}


def get_pipeline_details() -> Optional[PipelineDetails]:
    return _current_pipeline_and_run_ids[-1] if _current_pipeline_and_run_ids else None


def clear_config():
    if _current_config:
        _current_config.clear()


INSTANCE_MAPPINGS: Dict[str, type] = {"bias_params": BiasParams}


def use_config_for_missing_args(fn: FuncT) -> FuncT:
    """Decorate a function so that if it is called with missing parameters, we can retrieve them from the currently loaded configuration"""
    return _config_filling_wrapper(fn, fn.__name__, spread_extras=True)


def use_config_section_for_missing_args(section_name: str, spread_extras: bool = False) -> Callable[[FuncT], FuncT]:
    """Decorate a function so that if it is called with missing parameters, we can retrieve them from the specified section in the currently loaded configuration.

    With ``spread_extras`` the section's "extras" mapping fills the further keywords too, as for
    ``use_config_for_missing_args``."""

    def inner(fn: FuncT) -> FuncT:
        return _config_filling_wrapper(fn, section_name, spread_extras=spread_extras)

    return inner


class _CallShape:
    """What a decorated function's signature says about how to pair and pass arguments."""

    def __init__(self, fn: Callable) -> None:
        self.signature = inspect.signature(fn)
        # Any callable may be decorated: one without a qualified name (a partial) is named by its type.
        self.name = getattr(fn, "__qualname__", type(fn).__qualname__)
        parameters = list(self.signature.parameters.values())
        self.arg_names = [p.name for p in parameters]
        self.paired_names = [p.name for p in parameters if p.kind in (Parameter.POSITIONAL_ONLY, Parameter.POSITIONAL_OR_KEYWORD)]
        self.positional_only = [p.name for p in parameters if p.kind is Parameter.POSITIONAL_ONLY]
        self.var_positional = next((p.name for p in parameters if p.kind is Parameter.VAR_POSITIONAL), None)

    def argument_map(self, args: tuple, argd: dict) -> Dict[str, Any]:
        # The interpreter's own TypeError for surplus positionals, repeated or unknown names.
        _bind_as_called(self.signature, self.name, args, argd, partial=True)
        argv = dict(zip(self.paired_names, args))
        if self.var_positional is not None and len(args) > len(self.paired_names):
            argv[self.var_positional] = tuple(args[len(self.paired_names) :])
        argv.update(argd)
        return argv

    def call(self, fn: Callable, argv: Dict[str, Any]) -> Any:
        # Positional-only and variadic positional parameters cannot be passed by keyword.
        keywords = dict(argv)
        positional: list = []
        for name in self.positional_only:
            if name not in keywords:
                break
            positional.append(keywords.pop(name))
        if self.var_positional is not None and self.var_positional in keywords:
            positional.extend(keywords.pop(self.var_positional))
        return fn(*positional, **keywords)


def _config_filling_wrapper(fn: FuncT, section_name: str, spread_extras: bool) -> FuncT:
    shape = _CallShape(fn)

    @functools.wraps(fn)
    def wrapped(*args, **argd):
        argv = shape.argument_map(args, argd)
        missing = [name for name in shape.arg_names if name not in argv]
        default_params = _section_in_use(section_name, missing)
        if default_params is not None:
            _fill_missing(argv, missing, default_params)
            if spread_extras:
                _spread_extras(argv, missing, default_params)
        _current_overriden_config[section_name] = _build_actual_config(
            function_sig=shape.signature,
            arg_names=shape.arg_names,
            current_wrapped_args=argv,
            default_params=default_params,
        )
        _current_scan_names.append(section_name)
        try:
            return shape.call(fn, argv)
        finally:
            _current_scan_names.pop()

    return wrapped


def _section_in_use(section_name: str, missing: List[str]) -> Optional[Dict]:
    config = get_config()
    if config is None or not missing or section_name not in config:
        return None
    return config[section_name]


def _fill_missing(argv: Dict[str, Any], missing: List[str], section: Dict) -> None:
    for name in missing:
        if name not in section:
            continue
        value = section[name]
        instance_class = INSTANCE_MAPPINGS.get(name)
        argv[name] = instance_class(**value) if instance_class is not None else value


def _spread_extras(argv: Dict[str, Any], missing: List[str], section: Dict) -> None:
    if "extras" not in section or "extras" in missing:
        return
    extras = section["extras"]
    if not isinstance(extras, dict):
        return
    for name, value in extras.items():
        argv.setdefault(name, value)


def _build_actual_config(
    function_sig: Signature,
    arg_names: List[str],
    current_wrapped_args: Dict,
    default_params: Optional[Dict] = None,
):
    actual = dict(current_wrapped_args)
    actual.pop("self", None)
    actual.pop("cls", None)

    for name in arg_names:
        default = function_sig.parameters[name].default
        if name not in current_wrapped_args and default is not Parameter.empty:
            actual[name] = default

    for name in arg_names:
        if name in actual and not _keeps_in_record(name, actual[name], default_params):
            del actual[name]

    if "extras" not in actual:
        declared = set(arg_names)
        extras = {name: value for name, value in actual.items() if name not in declared}
        if extras:
            for name in extras:
                del actual[name]
            actual["extras"] = extras
    return actual


def _keeps_in_record(name: str, value: Any, default_params: Optional[Dict]) -> bool:
    try:
        text = json.dumps(value, cls=DataclassEnhancedJSONEncoder)
    except (TypeError, OverflowError, ValueError, RecursionError):
        # Not JSON (an object, a circular or deeply nested value): the call is not recorded with it.
        return False
    if text == "null" and default_params is not None and name not in default_params:
        return False
    return True
