"""Date, time and duration columns (and nullable columns of numbers) measured as the numbers they are.

A datetime column (with or without a time zone) or a duration column is stored as 64-bit
nanoseconds; where a measure applies to it (ranges, bins, spreads, z-scores, quantiles), it is
measured on those nanoseconds, with NaT as a missing value. Where a result would have to be
written back as a date (a split threshold in a segment's condition), the column is skipped.
"""

from __future__ import annotations

import datetime
from typing import Any

import numpy as np
import pandas as pd

__all__ = ["is_timelike", "measured_apart", "measured_frame", "measured_number", "measured_numbers", "TIMELIKE_SKIPPED"]

# Why a column of dates takes no part where the scans skip it.
TIMELIKE_SKIPPED = "holds dates or durations, which segment conditions cannot split on"


def is_timelike(dtype: Any) -> bool:
    """Whether a column of this dtype holds dates (zoned or not) or durations."""
    return pd.api.types.is_datetime64_any_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype)


def measured_numbers(values: Any) -> Any:
    """A date or duration column as float64 nanoseconds (since the epoch, in UTC for a zoned column),
    NaN where it holds NaT; a nullable column of numbers or truth values as float64 with NaN for NA;
    any other column unchanged. A series stays a series with its index and
    name, an array becomes an array."""
    dtype = getattr(values, "dtype", None)
    if dtype is None:
        return values
    if _nullable_numbers(dtype):
        # A nullable column of numbers or truth values: its NA has no truth in a comparison.
        numbers = np.asarray(values.to_numpy(dtype=np.float64, na_value=np.nan))
        return pd.Series(numbers, index=values.index, name=values.name) if isinstance(values, pd.Series) else numbers
    if not is_timelike(dtype):
        return values
    series = values if isinstance(values, pd.Series) else pd.Series(values)
    numbers = np.asarray(series.array.asi8, dtype=np.int64).astype(np.float64)
    numbers[series.isna().to_numpy()] = np.nan
    if isinstance(values, pd.Series):
        return pd.Series(numbers, index=values.index, name=values.name)
    return numbers


def measured_apart(dtype: Any) -> bool:
    """Whether ``measured_numbers`` turns a column of this dtype into other numbers than its own."""
    return is_timelike(dtype) or _nullable_numbers(dtype)


def measured_number(value: Any) -> Any:
    """One date or duration (a bound or extreme of such a column) as float64 nanoseconds, NaT as NaN;
    any other value unchanged."""
    if value is pd.NaT:
        return np.nan
    if isinstance(value, (datetime.datetime, np.datetime64)):
        return float(pd.Timestamp(value).value)
    if isinstance(value, (datetime.timedelta, np.timedelta64)):
        return float(pd.Timedelta(value).value)
    return value


def _nullable_numbers(dtype: Any) -> bool:
    return isinstance(dtype, pd.api.extensions.ExtensionDtype) and not isinstance(dtype, pd.CategoricalDtype) and (
        pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_numeric_dtype(dtype)
    )


def measured_frame(frame: pd.DataFrame) -> pd.DataFrame:
    """The frame with its date and duration columns as their nanoseconds; the frame itself when it
    has none."""
    positions = [j for j, dtype in enumerate(frame.dtypes) if is_timelike(dtype)]
    if not positions:
        return frame
    frame = frame.copy(deep=False)
    for j in positions:
        frame.isetitem(j, measured_numbers(frame.iloc[:, j]))
    return frame
