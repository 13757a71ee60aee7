"""Guardians: enforce recommendation texts on a table and reject data that break them."""

from __future__ import annotations

import re
from abc import ABC, abstractmethod
from typing import Any, Dict, List, Tuple

import numpy as np
import pandas as pd
from pandas.api.types import is_datetime64_any_dtype, is_numeric_dtype, is_timedelta64_dtype

# A whole number as it is printed: sign, digits, point, exponent.
_NUMBER = r"[-+]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?"
_NUMBER_PATTERN = re.compile(_NUMBER)
# Names are quoted in the recommendation texts; their digits and words are not thresholds.
_QUOTED_NAME = re.compile(r"'[^']*'")
_MINIMUM_LABEL = re.compile(r"Minimum threshold(?:(?!Maximum threshold)\D)*?(" + _NUMBER + ")")
_MAXIMUM_LABEL = re.compile(r"Maximum threshold(?:(?!Minimum threshold)\D)*?(" + _NUMBER + ")")
# A text that names a threshold by its label promises one: finding no number for it is a text the
# guardian cannot read, never one to skip.
_ANY_LABEL = re.compile(r"(?:minimum|maximum) threshold", re.IGNORECASE)
# Rows named in a violation, before the count of the others.
SHOWN_ROWS = 5


class DataValidationError(Exception):
    """The data break a rule of the recommendations applied to them."""


class BaseDataGuardian(ABC):
    """Checks a table against recommendations; never changes the table."""

    def __init__(self, data: pd.DataFrame):
        self.data = data

    @abstractmethod
    def apply_recommendations(self, recommendations: Dict[str, Any]) -> None:
        """Raise DataValidationError when the data break a rule the recommendations state."""


class ThresholdGuardian(BaseDataGuardian):
    """Enforces the minimum and maximum thresholds that recommendation texts state per feature.

    Parameters:
        data: the pandas frame of rows to check (a new batch); the guardian never changes it.

    ``apply_recommendations`` checks it against the firewall's threshold recommendations.
    """

    def apply_recommendations(self, recommendations: Dict[str, Any]) -> None:
        """Raise DataValidationError listing every value of the data outside its feature's thresholds.

        ``recommendations`` maps a column name to the text of its recommendation, as the firewall's threshold
        recommendations give it: "Minimum threshold: 10.0 ... Maximum threshold: 90.0", or a text with
        "below 10", "above 90" or "between 10 and 90". A text that names a threshold without a number the
        guardian can read is refused with ValueError; a text that names none is no rule. A guarded column the
        data lack, or hold no numbers in, is a violation too.
        """
        parsed = {feature: self._readable_thresholds(feature, recommendation)
                  for feature, recommendation in recommendations.items()}
        violations: List[str] = []
        for feature, thresholds in parsed.items():
            if not thresholds:
                continue
            # A batch that drops or renames a guarded column, or leaves it empty, must not pass unchecked.
            if feature not in self.data.columns:
                violations.append(f"Feature '{feature}' is missing from the data, so its thresholds cannot be "
                                  "checked.")
                continue
            named = int((self.data.columns == feature).sum())
            if named > 1:
                # Which of the columns the thresholds hold for is unknown: none of them passes unchecked.
                violations.append(f"Feature '{feature}' names {named} columns of the data, so its thresholds cannot "
                                  "be checked.")
                continue
            column, stray = self._numbers(self.data[feature])
            if not column.notna().any():
                violations.append(f"Feature '{feature}' has no values, so its thresholds cannot be checked.")
                continue
            if stray is not None:
                violations.append(f"Feature '{feature}' has values that are not numbers (such as {stray!r}), so "
                                  "its thresholds cannot be checked.")
                continue
            if "min" in thresholds and (column < thresholds["min"]).any():
                violations.append(f"Feature '{feature}' has values below the minimum threshold of "
                                  f"{thresholds['min']}: {_rows(self.data[feature], column < thresholds['min'])}.")
            if "max" in thresholds and (column > thresholds["max"]).any():
                violations.append(f"Feature '{feature}' has values above the maximum threshold of "
                                  f"{thresholds['max']}: {_rows(self.data[feature], column > thresholds['max'])}.")
        if violations:
            error_message = "\n".join(violations)
            raise DataValidationError(f"Data validation failed:\n{error_message}")

    @staticmethod
    def _numbers(column: pd.Series) -> Tuple[pd.Series, Any]:
        """The column as numbers, and None; or the first value that is no number (text in a
        column of numbers, a date) when there is one."""
        if is_numeric_dtype(column):
            return column, None
        present = column[column.notna()]
        if is_datetime64_any_dtype(column) or is_timedelta64_dtype(column):
            return column, (present.iloc[0] if len(present) else None)
        numbers = pd.to_numeric(present.astype(object), errors="coerce")
        strays = present[numbers.isna()]
        if len(strays):
            return column, strays.iloc[0]
        return pd.to_numeric(column.astype(object), errors="coerce"), None

    def _readable_thresholds(self, feature: Any, recommendation: Any) -> Dict[str, float]:
        """The thresholds of one recommendation; ValueError naming the feature and quoting the text
        when it names a threshold but states no number the guardian can read for it."""
        thresholds = self._parse_thresholds(recommendation)
        if not thresholds and _ANY_LABEL.search(_QUOTED_NAME.sub("''", recommendation)):
            raise ValueError(f"recommendations: the text for feature {feature!r} names a threshold but states no "
                             f"number the guardian can read for it: {recommendation!r}")
        return thresholds

    def _parse_thresholds(self, recommendation: str) -> Dict[str, float]:
        """Thresholds a text states: the number after each of the labels "Minimum threshold" and
        "Maximum threshold", or the numbers of a text saying "below", "above" or "between"."""
        text = _QUOTED_NAME.sub("''", recommendation)
        numbers = [float(number) for number in _NUMBER_PATTERN.findall(text)]
        thresholds: Dict[str, float] = {}
        if not numbers:
            return thresholds
        lowered = text.lower()
        if "below" in lowered:
            thresholds["min"] = numbers[0]
        if "above" in lowered:
            thresholds["max"] = numbers[0]
        if "between" in lowered and len(numbers) >= 2:
            thresholds["min"], thresholds["max"] = numbers[0], numbers[1]
        minimum, maximum = _MINIMUM_LABEL.search(text), _MAXIMUM_LABEL.search(text)
        if minimum and maximum:
            thresholds["min"], thresholds["max"] = float(minimum.group(1)), float(maximum.group(1))
        return thresholds


def _rows(values: pd.Series, broken: pd.Series) -> str:
    """How many rows broke a bound, and the first of them by label with the value each holds."""
    flagged = values[broken.to_numpy(dtype=bool, na_value=False)]
    shown = ", ".join(f"row {label!r} holds {_plain(value)!r}" for label, value in flagged.iloc[:SHOWN_ROWS].items())
    more = len(flagged) - SHOWN_ROWS
    rows = "1 row" if len(flagged) == 1 else f"{len(flagged)} rows"
    return f"{rows} ({shown}{f', and {more} more' if more > 0 else ''})"


def _plain(value: Any) -> Any:
    # A NumPy scalar is shown as the number it holds, not as its type's constructor.
    return value.item() if isinstance(value, np.generic) else value
