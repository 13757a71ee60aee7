"""Predicates telling what kind of values a column holds: identifiers or dates."""

from __future__ import annotations

import datetime
import re
import uuid
from collections.abc import Callable, Collection
from typing import Any

import numpy as np
import pandas as pd
from dateutil.parser import ParserError, parse

_INTEGER_ID_DTYPES = ("int16", "int32", "int64")
_SHA_512_PATTERN = "[0-9a-f]{128}"
_SHA_256_PATTERN = "[0-9a-f]{64}"

Predicate = Callable[[Collection[Any]], bool]


def check_all_elements_unique(func: Predicate) -> Predicate:
    def wrapper(iterable: Collection[Any]) -> bool:
        if len(set(iterable)) != len(iterable):
            return False
        return func(iterable)

    return wrapper


def check_collection_not_null(func: Predicate) -> Predicate:
    def wrapper(iterable: Collection[Any]) -> bool:
        if len(iterable) == 0:
            return False
        return func(iterable)

    return wrapper


@check_collection_not_null
@check_all_elements_unique
def is_integer_id(iterable: Collection[Any]) -> bool:
    if isinstance(iterable, (pd.Series, np.ndarray)) and any(
        iterable.dtype == name for name in _INTEGER_ID_DTYPES
    ):
        return True
    return all(isinstance(element, int) for element in iterable)


@check_collection_not_null
@check_all_elements_unique
def is_uuid(iterable: Collection[Any]) -> bool:
    for element in iterable:
        if isinstance(element, uuid.UUID):
            continue
        if not isinstance(element, str):
            return False
        try:
            uuid.UUID(element)
        except Exception:  # any malformed text simply is no UUID
            return False
    return True


def _pattern_match(iterable: Collection[Any], re_pattern: re.Pattern[str]) -> bool:
    # The whole text must be the digest: a longer hexadecimal text is something else.
    return all(re_pattern.fullmatch(element) for element in iterable)


@check_collection_not_null
@check_all_elements_unique
def is_sha_512(iterable: Collection[Any]) -> bool:
    return _pattern_match(iterable, re.compile(_SHA_512_PATTERN))


@check_collection_not_null
@check_all_elements_unique
def is_sha_256(iterable: Collection[Any]) -> bool:
    return _pattern_match(iterable, re.compile(_SHA_256_PATTERN))


def is_id(iterable: Collection[Any]) -> bool:
    return (
        is_integer_id(iterable)
        or is_uuid(iterable)
        or is_sha_512(iterable)
        or is_sha_256(iterable)
    )


def _parses_as_date(text: str) -> bool:
    try:
        parse(text)
    except (ParserError, OverflowError):
        return False
    return True


def _is_date_element(element: Any) -> bool:
    if isinstance(element, datetime.date):
        return True
    return isinstance(element, str) and _parses_as_date(element)


def _array_is_datetime(array: np.ndarray) -> bool:
    if np.issubdtype(array.dtype, np.datetime64):
        return True
    # numpy maps the date type onto its general object type, so the dtype alone
    # says nothing about an object array: its elements must be looked at.
    if array.dtype == object:
        return all(_is_date_element(element) for element in array.ravel())
    return False


@check_collection_not_null
def is_datetime(iterable: Collection[Any]) -> bool:
    if isinstance(iterable, np.ndarray):
        return _array_is_datetime(iterable)
    if isinstance(iterable, pd.Series):
        return _array_is_datetime(iterable.to_numpy())
    return all(isinstance(element, str) and _parses_as_date(element) for element in iterable)
