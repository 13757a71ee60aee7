"""Column helpers shared by the record modules."""

from __future__ import annotations

import importlib
from datetime import datetime, timezone
from typing import Any

import shortuuid
from sqlalchemy import String
from sqlalchemy.types import TypeDecorator


def utcnow() -> datetime:
    """The current UTC time without a zone, as the record timestamps keep it."""
    return datetime.now(timezone.utc).replace(tzinfo=None)


def new_shortuuid() -> str:
    return shortuuid.uuid()


class EnumByName(TypeDecorator):
    """An enumeration column that stores the member's name.

    The enumeration class is looked up by module path when a value is read, so
    a record module does not have to import the module that defines it.
    """

    impl = String
    cache_ok = True

    def __init__(self, module: str, name: str, length: int) -> None:
        super().__init__(length)
        self._module = module
        self._name = name

    def _enum_class(self) -> Any:
        return getattr(importlib.import_module(self._module), self._name)

    def process_bind_param(self, value: Any, dialect: Any) -> Any:
        if value is None or isinstance(value, str):
            return value
        return value.name

    def process_result_value(self, value: Any, dialect: Any) -> Any:
        if value is None:
            return None
        return self._enum_class()[value]
