from __future__ import annotations

import datetime
import uuid

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.engine.utils.feature_types_identifiers import (
    is_datetime,
    is_id,
    is_integer_id,
    is_sha_256,
    is_sha_512,
    is_uuid,
)

UUID_A, UUID_B = uuid.UUID(int=1), uuid.UUID(int=2**100)
SHA_256 = ["a" * 64, "b" * 64]
SHA_512 = ["c" * 128, "d" * 128]


@pytest.mark.parametrize("predicate", [is_integer_id, is_uuid, is_sha_512, is_sha_256, is_id, is_datetime])
def test_empty_collections_are_nothing(predicate):
    assert predicate([]) is False


@pytest.mark.parametrize(
    ("predicate", "values"),
    [
        (is_integer_id, [1, 2, 2]),
        (is_uuid, [str(UUID_A), str(UUID_A)]),
        (is_sha_256, SHA_256 + SHA_256[:1]),
        (is_id, [7, 7]),
    ],
)
def test_repeated_values_are_no_identifiers(predicate, values):
    assert predicate(values) is False


@pytest.mark.parametrize(
    ("values", "expected"),
    [
        (pd.Series([3, 1, 2], dtype="int64"), True),
        ([1, 2, 3], True),
        ([1, 2.5], False),
        ([True, False], True),
        (np.array([1, 2, 3], dtype="int8"), False),
        (np.array([1, 2], dtype="int32"), True),
    ],
)
def test_is_integer_id(values, expected):
    assert is_integer_id(values) is expected


@pytest.mark.parametrize(
    ("values", "expected"),
    [
        ([str(UUID_A), str(UUID_B)], True),
        ([str(UUID_A).upper(), UUID_B.hex], True),
        (["{" + str(UUID_A) + "}", UUID_B], True),
        ([UUID_A, 5], False),
        ([str(UUID_A), "not-a-uuid"], False),
    ],
)
def test_is_uuid(values, expected):
    assert is_uuid(values) is expected


@pytest.mark.parametrize(
    ("values", "sha_512", "sha_256"),
    [
        (SHA_512, True, False),
        ([text.upper() for text in SHA_512], False, False),
        (SHA_256, False, True),
        # A longer hexadecimal text is not a digest of either kind.
        (["e" * 130, "f" * 130], False, False),
        (["e" * 64 + "!", "f" * 64 + "!"], False, False),
    ],
)
def test_sha_predicates_match_the_whole_text(values, sha_512, sha_256):
    assert is_sha_512(values) is sha_512
    assert is_sha_256(values) is sha_256


@pytest.mark.parametrize(
    ("values", "expected"),
    [([4, 9, 1], True), ([str(UUID_A), str(UUID_B)], True), (SHA_256, True), (["abc", "def"], False)],
)
def test_is_id(values, expected):
    assert is_id(values) is expected


def test_is_id_on_floats_fails_in_the_digest_match():
    with pytest.raises(TypeError):
        is_id([1.5, 2.5])


@pytest.mark.parametrize(
    ("values", "expected"),
    [
        (np.array(["2021-01-01", "2021-01-02"], dtype="datetime64[D]"), True),
        (pd.Series(pd.date_range("2021-01-01", periods=3)), True),
        (pd.Series(pd.date_range("2021-01-01", periods=3, tz="UTC")), True),
        (np.array([datetime.date(2021, 1, 1), "2021-02-03"], dtype=object), True),
        # An object array is no date column merely for being of the object type.
        (np.array(["apple", 3], dtype=object), False),
        (pd.Series(["x", "y"]), False),
        (np.array(["2021-01-01", "2021-01-02"]), False),
        (["2021-01-01", "2021-01-01", "3 March 2020"], True),
        (["2021-01-01", 5], False),
        (["2021-01-01", "no date here"], False),
    ],
)
def test_is_datetime(values, expected):
    assert is_datetime(values) is expected


def test_guards_need_a_length():
    with pytest.raises(TypeError):
        is_integer_id(value for value in [1, 2])
