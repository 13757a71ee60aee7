"""JSON text for the engine database's JSON columns: the same strict form as the library's."""

from typing import Any

from ovix_vantrel.core.db.serializer import (
    NumpyJsonEncoder,
    _walk_object_for_floats,
    json_serializer as _value_text,
    substitute_named_floats,
)

__all__ = ["JSONText", "NumpyJsonEncoder", "json_serializer", "substitute_named_floats", "_walk_object_for_floats"]


class JSONText(str):
    """A value already written as the columns' JSON text (and checked as JSON where it came in): stored as it
    is, never decoded and written again, which for a large test result would take seconds."""


def json_serializer(obj: Any) -> str:
    if isinstance(obj, JSONText):
        return str(obj)
    return _value_text(obj)
