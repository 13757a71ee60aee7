"""Mixed-datatype checks: the native text kernels against the standard library's own readers,
the documented column values, neutral values for columns without text, and the registry."""

import math
import random
import re
import uuid
from datetime import datetime

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel._native import text_checks as kernels
from ovix_vantrel.core.metrics import mixed_datatypes
from ovix_vantrel.core.metrics.mixed_datatypes import metrics as mixed

EMAIL = re.compile(r"^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$")


def _strptime_index(text):
    for index, date_format in enumerate(mixed.DATE_FORMATS):
        try:
            datetime.strptime(text, date_format)
            return index
        except ValueError:
            continue
    return -1


def _date_corpus():
    rng = random.Random(7)
    months = ["January", "feb", "MARCH", "Apr", "may", "June", "jul", "Sept", "sep", "October", "nov", "DEC"]
    pieces = ["1", "01", "9", "12", "13", "31", "30", "29", "02", "2023", "2024", "1900", "0000", "23", "69", "00",
              " 5", "7", "10"]
    seps = ["-", "/", ".", " ", "  ", ", ", "\t", ""]
    corpus = ["03/04/2023", "04/13/2023", "03/04/23", "31/02/2023", "29/02/2024", "29/02/2023", "2023411",
              "20230229", "January 5, 2023", "5 jan 2023", "5\tJan\t2023", "", "2023-4-1", "2023-04-01 ",
              "1/1/1", "12/31/99", "00/00/0000", "31 Sept 2023", "2023-13-01"]
    for _ in range(3000):
        parts = [rng.choice(pieces + months) for _ in range(rng.randint(1, 3))]
        corpus.append(rng.choice(seps).join(parts))
    return corpus


def test_date_formats_match_the_standard_readers():
    corpus = _date_corpus()
    assert list(kernels.date_format_indices(corpus)) == [_strptime_index(text) for text in corpus]


def test_email_and_uuid_shapes_match_the_standard_readers():
    rng = random.Random(3)
    alphabet = "aZ09_.+-@é\n{}:-urnid"
    texts = ["a@b.c", "a@b.c\n", "a@b.c\n\n", "a.b+c@d-e.f.g", "a@b", "@b.c", "a@.c", "a@b.", "ü@b.c", "a@b..c"]
    texts += ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12))) for _ in range(3000)]
    assert [kernels.is_email(t) for t in texts] == [bool(EMAIL.match(t)) for t in texts]

    def reference_uuid(text):
        try:
            uuid.UUID(text)
            return True
        except ValueError:
            return False

    ids = [str(uuid.uuid4()) for _ in range(50)]
    shapes = ids + [i.replace("-", "") for i in ids] + ["{" + i.upper() + "}" for i in ids]
    shapes += ["urn:uuid:" + i for i in ids] + [i[:-1] for i in ids] + [i + "0" for i in ids] + ["g" * 32, ""]
    shapes += [str(uuid.uuid1())]
    assert [kernels.is_uuid_text(t) for t in shapes] == [reference_uuid(t) for t in shapes]


def value(check, entries, dtype=object):
    column = entries if entries is None else pd.Series(entries, dtype=dtype)
    return check(column).value


@pytest.mark.parametrize(
    "check, entries, expected",
    [
        # A missing entry is no date format: text with gaps is not two formats.
        (mixed.count_date_string_formats, ["2023-04-01", "01/04/2023", None], 2),
        (mixed.count_date_string_formats, ["never", "a date"], 1),
        (mixed.count_date_string_formats, ["never", None, "a date", math.nan], 1),
        (mixed.count_date_string_formats, ["2023-04-01", None, pd.NaT, "2024-12-31"], 1),
        (mixed.count_date_string_formats, ["2023-04-01", 20230401, math.nan], 2),
        (mixed.count_date_string_formats, [], 0),
        (mixed.proportion_of_invalid_dates, [], math.nan),
        (mixed.proportion_of_invalid_dates, ["2023-04-01", "not a date", None, "01/04/2023"], 0.5),
        (mixed.check_mixed_numbers_characters, [], 0),
        (mixed.check_mixed_numbers_characters, ["1", "2.5", "x", None], 0.5),
        (mixed.check_mixed_capitalisation, ["ABC", "DEF"], 0),
        (mixed.check_mixed_capitalisation, ["abc", "def"], 0),
        (mixed.check_mixed_capitalisation, ["abc", "DEF"], 1),
        (mixed.check_mixed_capitalisation, ["123", "456"], 1),
        (mixed.check_mixed_capitalisation, ["ABC", None], 0),
        (mixed.check_mixed_capitalisation, ["ÉTÉ", "ÀB"], 0),
        (mixed.check_mixed_capitalisation, ["été", "ǅx"], 1),
        (mixed.check_unique_integers, [1, 2, 3], 1),
        (mixed.check_unique_integers, ["1", "2"], 1),
        (mixed.check_unique_integers, [1, 1], 0),
        (mixed.check_unique_integers, [1.0, 2.5], 0),
        (mixed.check_unique_integers, [1, "1"], 1),
        (mixed.check_unique_integers, ["1_000", " 7 ", "-3"], 1),
        (mixed.check_unique_integers, ["7", None], 0),
        (mixed.check_unique_integers, [], 1),
        (mixed.check_unique_emails, ["a@b.com", "a@b.com"], 0),
        (mixed.check_unique_emails, ["a@bcom"], 0),
        (mixed.check_unique_emails, ["a@b.c.d.e", "x@y.z"], 1),
        (mixed.check_unique_emails, [], 1),
        (mixed.check_valid_uuid, ["0" * 32, str(uuid.uuid1())], 1),
        (mixed.check_valid_uuid, ["0" * 31], 0),
        (mixed.check_valid_uuid, [], 1),
        (mixed.check_utf_8_encoding, ["fine", "\ud800"], 0),
        # A gap in a text column has no encoding to get wrong.
        (mixed.check_utf_8_encoding, ["fine", None], 1),
        (mixed.check_utf_8_encoding, ["basic", "plus", None, float("nan")], 1),
        (mixed.check_utf_8_encoding, ["fine", None, "\ud800"], 0),
        (mixed.check_utf_8_encoding, ["fine", None, 5], 0),
        (mixed.check_utf_8_encoding, [], 1),
    ],
)
def test_documented_values(check, entries, expected):
    assert value(check, entries) == pytest.approx(expected, nan_ok=True)


def test_separator_shares():
    entries = ["plain"] * 18 + ["a-b-c", "d e"]
    assert value(mixed.different_separators_count, entries) == 0
    assert value(mixed.different_separators_count, ["x-y", "p-q"] + ["plain"] * 18) == 1
    assert value(mixed.different_separators_count, ["é", "ü", "a.b"] + [None] * 10) == 3


@pytest.mark.parametrize(
    "check, neutral",
    [
        (mixed.proportion_of_invalid_dates, math.nan),
        (mixed.count_date_string_formats, 0),
        (mixed.check_mixed_capitalisation, 0),
        (mixed.different_separators_count, 0),
        # Entries that are not text are neither encodable text, UUIDs nor e-mail addresses.
        (mixed.check_utf_8_encoding, 0),
        (mixed.check_valid_uuid, 0),
        (mixed.check_unique_emails, 0),
        (mixed.check_mixed_numbers_characters, 0),
    ],
)
@pytest.mark.parametrize(
    "column",
    [None, pd.Series([1.5, 2.0, np.nan]), pd.Series([1, 2, 3]), pd.Series([True, False]),
     pd.Series([1, None, 2.5], dtype=object), pd.Series([np.nan, np.nan])],
    ids=["no column", "numbers with a missing value", "integers", "booleans", "numbers as objects", "all missing"],
)
def test_a_column_without_text_gives_the_neutral_value(check, neutral, column):
    if column is None and check in (mixed.check_utf_8_encoding, mixed.check_valid_uuid, mixed.check_unique_emails):
        neutral = 1  # no entry to fail
    value = check(column).value
    assert (math.isnan(value) and math.isnan(neutral)) or value == neutral


@pytest.mark.parametrize("column, expected", [(None, 1), (pd.Series([1.5, 2.0, np.nan]), 0), (pd.Series([3, 1, 2]), 1)])
def test_unique_integers_reads_numeric_columns(column, expected):
    assert mixed.check_unique_integers(column).value == expected


def test_registry_dispatch_and_reset():
    assert [f.__name__ for f in mixed.MIXED_DATATYPES_METRICS_REGISTRY] == [
        "proportion_of_invalid_dates", "count_date_string_formats", "check_mixed_numbers_characters",
        "check_mixed_capitalisation", "different_separators_count", "check_utf_8_encoding", "check_valid_uuid",
        "check_unique_integers", "check_unique_emails",
    ]
    assert mixed_datatypes.__all__[-2:] == ["proportion_of_invalid_dates", "count_date_string_formats"]

    class Column(list):
        pass

    received = []
    mixed.proxy_mixed_datatypes_metric("check_valid_uuid", Column)(lambda **kw: received.append(kw) or 0.5)
    mixed.proxy_mixed_datatypes_metric("count_date_string_formats", Column)(lambda **kw: 99)
    mixed.proxy_mixed_datatypes_metric("count_date_formats", Column)(lambda **kw: 7)
    try:
        assert mixed.check_valid_uuid(dataset=Column(["x"]), extra=1) == ("check_valid_uuid", 0.5)
        assert received == [{"dataset": Column(["x"]), "extra": 1}]
        assert mixed.check_valid_uuid(Column(["x"])).value == 0  # by position: the built-in body
        assert mixed.count_date_string_formats(dataset=Column(["x"])).value == 7

        def own(dataset=None):
            return 1.0

        mixed.mixed_datatypes_metric(own)
        mixed.mixed_datatypes_metric(own)
        mixed.register_mixed_datatypes_metric(mixed.check_valid_uuid)
        assert len(mixed.MIXED_DATATYPES_METRICS_REGISTRY) == 11
        mixed.reset_metric_registry()
        assert len(mixed.MIXED_DATATYPES_METRICS_REGISTRY) == 9
        assert mixed.get_proxy_metric_handler("count_date_formats", Column) is not None
    finally:
        mixed._family.handlers.clear()
        mixed.reset_metric_registry()


@pytest.mark.parametrize(
    "check, make, last, expected",
    [
        (mixed.check_unique_emails, lambda i: f"user{i}@example.com", "user3@example.com", 0),
        (mixed.check_unique_emails, lambda i: f"user{i}@example.com", "user-last@example.com", 1),
        (mixed.check_unique_integers, str, "3", 0),
        (mixed.check_unique_integers, str, "2.5", 0),
        (mixed.check_unique_integers, str, "1_000_000", 1),
        (mixed.check_valid_uuid, lambda i: str(uuid.UUID(int=i)), "not-a-uuid", 0),
        (mixed.check_mixed_capitalisation, lambda i: f"word {i}", "WORD", 1),
        (mixed.check_utf_8_encoding, str, "\ud800", 0),
    ],
)
def test_an_entry_far_down_a_long_column_decides(check, make, last, expected):
    entries = [make(i) for i in range(30_000)] + [last]
    assert value(check, entries) == expected
