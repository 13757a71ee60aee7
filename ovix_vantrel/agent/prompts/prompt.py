"""Immutable prompt texts whose content each concrete kind builds once."""

from __future__ import annotations

from abc import abstractmethod
from typing import Any


class Prompt(str):
    """A text fixed at construction by the concrete class's ``_create_prompt``."""

    def __new__(cls, *args: Any, **kwargs: Any) -> Prompt:
        return super().__new__(cls, cls._create_prompt(*args, **kwargs))

    @staticmethod
    @abstractmethod
    def _create_prompt(*args: Any, **kwargs: Any) -> str:
        raise NotImplementedError
