"""Semantic versions as a validated record field, written to JSON as text."""

from __future__ import annotations

from typing import Annotated, Any

from pydantic import GetCoreSchemaHandler, GetJsonSchemaHandler
from pydantic.json_schema import JsonSchemaValue
from pydantic_core import core_schema
from semver import Version


def validate_from_str(value: str) -> Version:
    return Version.parse(value)


from_str_schema = core_schema.chain_schema(
    [
        core_schema.str_schema(),
        core_schema.no_info_plain_validator_function(validate_from_str),
    ]
)


class _VersionPydanticAnnotation:
    """Validation, serialisation and JSON schema of a ``Version`` field."""

    @classmethod
    def __get_pydantic_core_schema__(
        cls, _source_type: Any, _handler: GetCoreSchemaHandler
    ) -> core_schema.CoreSchema:
        return core_schema.json_or_python_schema(
            json_schema=from_str_schema,
            python_schema=core_schema.union_schema(
                [core_schema.is_instance_schema(Version), from_str_schema]
            ),
            serialization=core_schema.plain_serializer_function_ser_schema(
                str, when_used="json"
            ),
        )

    @classmethod
    def __get_pydantic_json_schema__(
        cls, _core_schema: core_schema.CoreSchema, handler: GetJsonSchemaHandler
    ) -> JsonSchemaValue:
        return handler(core_schema.str_schema())


OvixSemanticVersion = Annotated[Version, _VersionPydanticAnnotation]
