"""The mixed-datatype text checks on a 10^6-entry text column (mixed dates, e-mails, UUIDs,
capitalisation) against a straightforward per-entry Python implementation of the same rules."""

from __future__ import annotations

import re
import time
import uuid
from datetime import datetime

import numpy as np
import pandas as pd

from bench import median_seconds, report, scaled
from ovix_vantrel.core.metrics.mixed_datatypes import metrics as mixed

SIZE = 1_000_000
# The per-entry reference takes about a minute on the full column: it is timed on this many
# entries and scaled to the column's size (its work is linear in the entries).
REFERENCE_ENTRIES = 100_000
EMAIL = re.compile(r"^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$")
SEPARATOR = re.compile(r"[^a-zA-Z0-9]")


def make_column(rows: int) -> pd.Series:
    rng = np.random.default_rng(11)
    kinds = [
        lambda i: f"2023-{1 + i % 12:02d}-{1 + i % 28:02d}",
        lambda i: f"{1 + i % 28}/{1 + i % 12}/2021",
        lambda i: f"March {1 + i % 28}, 2020",
        lambda i: f"user{i}@example.com",
        lambda i: str(uuid.UUID(int=i * 7919 + 1)),
        lambda i: "Some Capitalised Words",
        lambda i: "lower case words",
        lambda i: str(i),
    ]
    choice = rng.integers(0, len(kinds), rows)
    return pd.Series([kinds[k](i) for i, k in enumerate(choice.tolist())], dtype=object)


def _date_label(entry):
    if entry is None or (isinstance(entry, float) and entry != entry):
        return "None"
    for date_format in mixed.DATE_FORMATS:
        try:
            datetime.strptime(entry, date_format)
            return date_format
        except (ValueError, TypeError):
            continue
    return "NaT"


def _is_uuid(entry):
    try:
        uuid.UUID(entry)
        return True
    except (ValueError, TypeError, AttributeError):
        return False


def _whole(entry):
    try:
        number = float(entry)
    except (TypeError, ValueError):
        return False
    return number == number and abs(number) != float("inf") and number.is_integer()


def _encodes(entry):
    try:
        entry.encode("utf-8")
        return True
    except (AttributeError, UnicodeEncodeError):
        return False


def _separators(entries):
    counts = {}
    for entry in entries:
        for separator in set(SEPARATOR.findall(entry)) if isinstance(entry, str) else ():
            counts[separator] = counts.get(separator, 0) + 1
    return sum(1 for count in counts.values() if count / len(entries) > mixed.SEPARATOR_SHARE)


def _capitalisation(entries):
    texts = [entry for entry in entries if isinstance(entry, str)]
    return 0 if all(t.isupper() for t in texts) or all(t.islower() for t in texts) else 1


REFERENCES = {
    "count_date_string_formats": lambda entries: len({_date_label(e) for e in entries}),
    "check_mixed_capitalisation": _capitalisation,
    "different_separators_count": _separators,
    "check_utf_8_encoding": lambda entries: int(all(_encodes(e) for e in entries)),
    "check_valid_uuid": lambda entries: int(all(_is_uuid(e) for e in entries)),
    "check_unique_integers": lambda entries: int(all(_whole(e) for e in entries) and len(set(entries)) == len(entries)),
    "check_unique_emails": lambda entries: int(
        all(isinstance(e, str) and EMAIL.match(e) for e in entries) and len(set(entries)) == len(entries)
    ),
}


def _reference_seconds(reference, entries, rows):
    start = time.perf_counter()
    reference(entries)
    return (time.perf_counter() - start) * rows / len(entries)


def _uniform_columns(rows: int) -> dict:
    """Columns on which each pass/fail check has to read every entry."""
    return {
        "check_valid_uuid": pd.Series([str(uuid.UUID(int=i * 7919 + 1)) for i in range(rows)], dtype=object),
        "check_unique_emails": pd.Series([f"user{i}@example.com" for i in range(rows)], dtype=object),
        "check_unique_integers": pd.Series([str(i) for i in range(rows)], dtype=object),
        "check_mixed_capitalisation": pd.Series([f"lower words {i}" for i in range(rows)], dtype=object),
        "check_utf_8_encoding": pd.Series([f"text {i}" for i in range(rows)], dtype=object),
    }


def _compare(case: str, name: str, column: pd.Series, rows: int) -> tuple:
    check, reference = getattr(mixed, name), REFERENCES[name]
    sample = column.tolist()[: min(rows, REFERENCE_ENTRIES)]
    native = median_seconds(lambda: check(column), 3)
    reference_time = _reference_seconds(reference, sample, rows)
    same = check(pd.Series(sample, dtype=object)).value == reference(sample)
    report(f"{name} {case} {rows:>9,}", native, reference_time, "same value" if same else "VALUES DIFFER")
    return native, reference_time


def main(size_scale: float = 1.0) -> None:
    rows = scaled(SIZE, size_scale)
    totals = np.zeros(2)
    mixed_column = make_column(rows)
    for name in REFERENCES:
        totals += _compare("mixed", name, mixed_column, rows)
    for name, column in _uniform_columns(rows).items():
        totals += _compare("passing", name, column, rows)
    report(f"all cases {rows:>9,}", totals[0], totals[1],
           f"reference timed on up to {REFERENCE_ENTRIES:,} entries, scaled")
