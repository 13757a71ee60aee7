"""JSON text for the engine database's JSON columns: the same strict form as the library's."""

from ovix_vantrel.core.db.serializer import (
    NumpyJsonEncoder,
    _walk_object_for_floats,
    json_serializer,
    substitute_named_floats,
)

__all__ = ["NumpyJsonEncoder", "json_serializer", "substitute_named_floats", "_walk_object_for_floats"]
