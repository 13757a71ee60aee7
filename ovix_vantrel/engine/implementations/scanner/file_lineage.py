"""Data that passes through a file: a frame the script writes to a file and the frame it reads back from
that file are one lineage, so that what was written into the rows before the write stays their cause.

It records nothing of its own: it tells which calls may write or read a frame, and which file and frame a
returning call names; the host's return states link the frame read to the state of the frame written."""

from __future__ import annotations

import os
from types import CodeType, FrameType
from typing import Any

from ovix_vantrel.engine.implementations.scanner.frame_utils import FrameUtils

# The pandas writers and readers of whole frames, with the parameter that names the file.
_WRITER_PATHS = {
    "to_csv": "path_or_buf", "to_parquet": "path", "to_pickle": "path", "to_feather": "path",
    "to_json": "path_or_buf", "to_excel": "excel_writer", "to_hdf": "path_or_buf", "to_orc": "path",
    "to_stata": "path",
}
_READER_PATHS = {
    "read_csv": "filepath_or_buffer", "read_table": "filepath_or_buffer", "read_parquet": "path",
    "read_pickle": "filepath_or_buffer", "read_feather": "path", "read_json": "path_or_buf",
    "read_excel": "io", "read_hdf": "path_or_buf", "read_orc": "path", "read_stata": "filepath_or_buffer",
}
# pandas wraps some writers in a decorator's `wrapper(*args, **kwargs)` around `func`.
_WRAPPER = "wrapper"


def passes_through_file(code: CodeType) -> bool:
    """Whether a call of this code may write a frame to a file or read one: asked once per code object."""
    return code.co_name in _WRITER_PATHS or code.co_name in _READER_PATHS or code.co_name == _WRAPPER


def _file_key(value: Any) -> str | None:
    """The file a path names, the same however it is spelled; None for a buffer or no path."""
    if not isinstance(value, (str, os.PathLike)):
        return None
    try:
        return os.path.realpath(os.fspath(value))
    except (TypeError, ValueError, OSError):
        return None


def call_locals(frame: FrameType) -> dict[str, Any]:
    """The locals of a returning frame that may name a file or a frame written to one."""
    if not passes_through_file(frame.f_code):
        return {}
    return dict(FrameUtils.frame_locals(frame, copy=False))


def _called(name: str, named: dict[str, Any]) -> tuple[str, tuple, dict]:
    """The name of the function a call ran and its arguments: the function's own locals, or for a
    decorator's wrapper what it was called with."""
    if name == _WRAPPER:
        wrapped, args, kwargs = named.get("func"), named.get("args"), named.get("kwargs")
        if wrapped is None or not isinstance(args, tuple):
            return name, (), {}
        return getattr(wrapped, "__name__", ""), args, kwargs if isinstance(kwargs, dict) else {}
    return name, (), named


def written_file(name: str, named: dict[str, Any]) -> tuple[str, Any] | None:
    """(the file, the object written) of a writer call named `name` with locals `named`, else None."""
    name, args, named = _called(name, named)
    parameter = _WRITER_PATHS.get(name)
    if parameter is None:
        return None
    subject = args[0] if args else named.get("self")
    key = _file_key(args[1] if len(args) > 1 else named.get(parameter))
    return (key, subject) if key is not None and subject is not None else None


def read_file(name: str, named: dict[str, Any]) -> str | None:
    """The file a reader call named `name` with locals `named` read, else None."""
    name, args, named = _called(name, named)
    parameter = _READER_PATHS.get(name)
    if parameter is None:
        return None
    return _file_key(args[0] if args else named.get(parameter))
