"""The regular-expression expectations of a suite, evaluated with a bound on their run time.

A suite comes from files and requests, and a pattern such as ``^(a+)+$`` keeps the standard
engine busy for hours on a value of forty characters, beyond the reach of any alarm or thread.
These expectations are therefore never handed to Great Expectations on pandas data: each
is matched here by an engine whose matching can be stopped, within ``PATTERN_TIME_LIMIT_S`` for
all the values of one entry, with Great Expectations' own rules for what is tested (every value
that is not missing, as text) and when the entry passes (its ``mostly`` share).
"""

from __future__ import annotations

import reprlib
import time
from typing import Any, Callable, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

__all__ = ["PATTERN_EXPECTATIONS", "PATTERN_TIME_LIMIT_S", "PatternCounts", "PatternTimeout",
           "check_pattern_arguments", "count_pattern_misses"]

# Seconds that all the values of one entry may take to match, all of its patterns included.
PATTERN_TIME_LIMIT_S = 10.0

_MATCH_ON = ("any", "all")


class PatternTimeout(TimeoutError):
    """An entry's patterns took longer than their time limit and were stopped."""

    def __init__(self, pattern: str, seconds: float) -> None:
        super().__init__(f"the pattern {reprlib.repr(pattern)} took longer than {seconds:g} s")
        self.pattern = pattern
        self.seconds = seconds


class PatternCounts(NamedTuple):
    """What one entry's patterns found: values tested (not missing) and values unexpected."""

    tested: int
    unexpected: int


class _Matcher:
    """Searches texts for an entry's patterns, all searches under one deadline."""

    def __init__(self, patterns: Sequence[Any], seconds: float) -> None:
        self.patterns = patterns
        self.seconds = seconds
        self.deadline = time.monotonic() + seconds

    def found(self, pattern: Any, text: str) -> bool:
        remaining = self.deadline - time.monotonic()
        if remaining <= 0:
            raise PatternTimeout(pattern.pattern, self.seconds)
        try:
            return pattern.search(text, timeout=remaining) is not None
        except TimeoutError:
            raise PatternTimeout(pattern.pattern, self.seconds) from None


def _matches(matcher: _Matcher, text: str, arguments: Mapping[str, Any]) -> bool:
    return matcher.found(matcher.patterns[0], text)


def _does_not_match(matcher: _Matcher, text: str, arguments: Mapping[str, Any]) -> bool:
    return not matcher.found(matcher.patterns[0], text)


def _matches_list(matcher: _Matcher, text: str, arguments: Mapping[str, Any]) -> bool:
    combine = all if arguments.get("match_on", "any") == "all" else any
    return combine(matcher.found(pattern, text) for pattern in matcher.patterns)


def _matches_none_of_list(matcher: _Matcher, text: str, arguments: Mapping[str, Any]) -> bool:
    return not any(matcher.found(pattern, text) for pattern in matcher.patterns)


# Each expectation: the argument holding its pattern or patterns, and whether a text is expected.
_EXPECTATIONS: Dict[str, Tuple[str, Callable[[_Matcher, str, Mapping[str, Any]], bool]]] = {
    "expect_column_values_to_match_regex": ("regex", _matches),
    "expect_column_values_to_not_match_regex": ("regex", _does_not_match),
    "expect_column_values_to_match_regex_list": ("regex_list", _matches_list),
    "expect_column_values_to_not_match_regex_list": ("regex_list", _matches_none_of_list),
}
PATTERN_EXPECTATIONS = frozenset(_EXPECTATIONS)


def _compiled(label: str, key: str, value: Any) -> Any:
    # Installed with Great Expectations' extra: only its expectations match patterns.
    import regex

    if not isinstance(value, str):
        raise ValueError(f"{label}: the argument '{key}' must be a regular expression as text, "
                         f"got {type(value).__name__} {reprlib.repr(value)}")
    try:
        return regex.compile(value)
    except (regex.error, OverflowError, RecursionError, MemoryError) as error:
        raise ValueError(f"{label}: the argument '{key}' {reprlib.repr(value)} is not a regular expression: "
                         f"{error}") from None


def _patterns(label: str, name: str, arguments: Mapping[str, Any]) -> List[Any]:
    key = _EXPECTATIONS[name][0]
    value = arguments.get(key)
    if key == "regex":
        return [_compiled(label, key, value)]
    if not isinstance(value, (list, tuple)) or not value:
        raise ValueError(f"{label}: the argument '{key}' must be a non-empty list of regular expressions, "
                         f"got {type(value).__name__} {reprlib.repr(value)}")
    return [_compiled(label, f"{key}[{position}]", item) for position, item in enumerate(value)]


def check_pattern_arguments(label: str, name: str, arguments: Mapping[str, Any]) -> None:
    """ValueError naming the entry (``label``) for a pattern that is not text or cannot be read, an
    empty pattern list, or a ``match_on`` other than "any" or "all"."""
    _patterns(label, name, arguments)
    match_on = arguments.get("match_on", "any")
    if name == "expect_column_values_to_match_regex_list" and match_on not in _MATCH_ON:
        raise ValueError(f"{label}: the argument 'match_on' must be \"any\" or \"all\", got {reprlib.repr(match_on)}")


def count_pattern_misses(values: pd.Series, name: str, arguments: Mapping[str, Any], label: str,
                         time_limit: Optional[float] = None) -> PatternCounts:
    """The values of a column that the entry's patterns test, and those they do not expect.

    Each distinct text is matched once. Raises ``PatternTimeout`` when the entry takes longer than
    ``time_limit`` seconds (``PATTERN_TIME_LIMIT_S`` by default)."""
    limit = PATTERN_TIME_LIMIT_S if time_limit is None else time_limit
    matcher = _Matcher(_patterns(label, name, arguments), limit)
    rule = _EXPECTATIONS[name][1]
    texts = values[values.notna()].astype(str)
    codes, distinct = pd.factorize(texts)
    expected = np.fromiter((rule(matcher, text, arguments) for text in distinct), dtype=bool, count=len(distinct))
    return PatternCounts(tested=len(texts), unexpected=int(np.count_nonzero(~expected[codes])))
