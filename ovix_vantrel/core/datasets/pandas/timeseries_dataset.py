"""A time-series dataset over pandas: one series of observed values indexed by timestamps, with the
model's predictions when there are any."""

from __future__ import annotations

from typing import Any, Optional, Union

import numpy as np
import pandas as pd

from ovix_vantrel.core.datasets.abstract_timeseries_dataset import TimeseriesDatasetCore
from ovix_vantrel.core.datasets.utils import hash_pandas_df
from ovix_vantrel.core.metrics.timeseries.calendar import refuse_unreadable_dates

SeriesOrFrame = Union[pd.DataFrame, pd.Series]


def _refuse_text(argument: str, values: Any, dates: Optional[pd.Index] = None) -> None:
    """ValueError naming the argument, the column and the first entry that is not a number: every
    profile measures numbers, and a text among them would fail each one apart. Of a frame the profiles
    read the first column alone, so only that one is checked. A plain list or array of the length of
    ``dates`` pairs with them by position, so an entry of it is named by its date."""
    if isinstance(values, pd.DataFrame):
        if values.shape[1] == 0:
            return
        name, column = values.columns[0], values.iloc[:, 0]
    elif isinstance(values, pd.Series):
        name, column = values.name, values
    elif isinstance(values, list) or (isinstance(values, np.ndarray) and values.ndim == 1):
        paired = dates is not None and len(dates) == len(values)
        name, column = None, pd.Series(list(values), index=dates if paired else None, dtype=object)
        if not len(column) or pd.api.types.is_numeric_dtype(column.infer_objects()):
            return
    else:
        return
    if pd.api.types.is_numeric_dtype(column):
        return
    where = "" if name is None else f" (column {name!r})"
    present = column.notna()
    readable = pd.to_numeric(column.astype(object), errors="coerce").notna()
    # A text that reads as a number ("112.0", as a file gives it) is text still: the profiles subtract and
    # sum the values as they are, and text fails there.
    text = column.astype(object).map(lambda value: isinstance(value, (str, bytes)))
    unreadable = present & ~readable
    # What no conversion reads is named first; text that all reads as numbers is named with the cure.
    wrong, how = (unreadable, "") if unreadable.any() else (
        present & text, ": convert text to numbers first (pd.to_numeric)")
    if wrong.any():
        first = column[wrong]
        at, value = first.index[0], first.iloc[0]
        when = at.date() if isinstance(at, pd.Timestamp) and at == at.normalize() else at
        raise ValueError(f"{argument}{where}: holds values that are not numbers, first {value!r} "
                         f"at {when}; a time series holds numbers{how}")
    if isinstance(column.dtype, pd.CategoricalDtype):
        raise ValueError(f"{argument}{where}: holds categories (dtype category), not numbers; a time series holds "
                         "numbers: convert them first (.astype(float))")


def _first_column(values: SeriesOrFrame) -> pd.Series:
    """What the profiles read of a frame: its first column (none of a frame without columns)."""
    if isinstance(values, pd.DataFrame):
        return values.iloc[:, 0] if values.shape[1] else pd.Series(dtype=float, index=values.index)
    return values


def _refuse_undated_pairing(predictions: Any, index: pd.DatetimeIndex) -> None:
    """ValueError naming the predictions when they are dated on none of the series' dates: paired by
    position they would be measured against values of other times."""
    dates = getattr(predictions, "index", None)
    if not isinstance(dates, pd.DatetimeIndex) or not len(dates) or not len(index):
        return
    if not dates.isin(index).any():
        dated = (f"predictions: dated {dates.min().date()} to {dates.max().date()}, none of them a date of the "
                 f"series ({index.min().date()} to {index.max().date()})")
        if (dates.tz is None) != (index.tz is None):
            # The same calendar days, one side with a zone and one without: no instant of one is on the other.
            raise ValueError(f"{dated}: its dates are {_zone(dates)} and the series' {_zone(index)}; localize or "
                             "convert them to the series' zone (tz_localize, tz_convert)")
        raise ValueError(f"{dated}; give predictions on the series' dates")


def _zone(dates: pd.DatetimeIndex) -> str:
    return "without a time zone" if dates.tz is None else f"in {dates.tz}"


def _undated_text(data: Any) -> str:
    """The refusal of data that is not indexed by dates, with how to date it."""
    # A list's `index` is its method: only a pandas object has an index to tell about.
    index = data.index if isinstance(data, (pd.Series, pd.DataFrame)) else None
    if isinstance(index, pd.PeriodIndex):
        how = ("its index is a PeriodIndex of periods: data.to_timestamp() dates each period at its start, "
               "which is how the profile functions read one")
    elif index is None:
        how = f"it is no pandas series or frame (a {type(data).__name__}): give a series indexed by its dates"
    else:
        how = (f"its index is a {type(index).__name__}: index it by its dates, as "
               "data.set_axis(pd.to_datetime(dates)) does")
    return f"'data' must be timeseries data with timeseries index; {how}"


class PandasTimeSeriesDataset(TimeseriesDatasetCore[SeriesOrFrame]):
    """A time series for the time-series snapshots: observed values on their dates, and the model's
    predictions when there are any.

    Parameters:
        data: the values, a pandas series (or a frame, of which the profiles read the first column)
            indexed by a ``DatetimeIndex``, one value per date, in any order. Any other index is refused; a
            series of periods (a ``PeriodIndex``) is dated at the starts of its periods by
            ``data.to_timestamp()``. Text among the values, a repeated date and an infinite value are refused.
        name: the series' name, under which its snapshots record it.
        predictions: the model's predictions for the series, dated on the series' own dates (or undated, of
            the series' length, paired by position); None (the default) where there is no model.
        dataset_id: the identifier the dataset is recorded under; None (the default) gives one made of the
            name.
        overall_checksum: the checksum that stands for the data; None (the default) computes it from the
            data.

    The dataset shares the caller's data rather than copying it; its id and checksum are fixed at
    construction.
    """

    def __init__(
        self,
        data: SeriesOrFrame,
        name: str,
        predictions: Optional[SeriesOrFrame] = None,
        dataset_id: Optional[str] = None,
        overall_checksum: Optional[str] = None,
    ):
        super().__init__(data, name, predictions)
        if not isinstance(getattr(data, "index", None), pd.DatetimeIndex):
            raise ValueError(_undated_text(data))
        _refuse_text("data", data)
        refuse_unreadable_dates("data", _first_column(data))
        if predictions is not None:
            _refuse_text("predictions", predictions, data.index)
            if isinstance(predictions, (pd.Series, pd.DataFrame)):
                refuse_unreadable_dates("predictions", _first_column(predictions))
            _refuse_undated_pairing(predictions, data.index)
        self._id = dataset_id if dataset_id else f"ts_{abs(hash(name))}"
        if overall_checksum:
            self._overall_checksum = overall_checksum
        else:
            frame = data.to_frame() if isinstance(data, pd.Series) else data
            self._overall_checksum = str(hash_pandas_df(frame))

    @property
    def overall_checksum(self) -> str:
        return self._overall_checksum

    @property
    def id(self) -> str:
        return self._id
