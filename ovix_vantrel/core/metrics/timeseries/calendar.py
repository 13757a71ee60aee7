"""A dated series read by its dates: refused when a date repeats or a value is infinite, and put
on its calendar (its regular grid of dates, missing ones filled) before any measure of its course
(decomposition, autocorrelations, stationarity), which would otherwise read a gap as no time at all.

The calendar is the index's own frequency when it has one, else the coarsest regular grid (years,
quarters, months, weeks, business days, days, hours, minutes, seconds) that holds every date, or the
series' own step where that is longer (2 hours, 15 minutes, 2 days: the most common difference between
its dates), so that one missing value is one gap to fill. The default seasonal period follows it: a week
of days, a year of months or quarters; a calendar of another step, or irregular dates, implies none."""

from __future__ import annotations

import logging
from typing import Any, Optional, Tuple

import numpy as np
import pandas as pd
from pandas.tseries.frequencies import to_offset

logger = logging.getLogger(__name__)

# Rule of the calendar -> the observations of one seasonal cycle.
SEASONAL_PERIODS = {"D": 7, "B": 5, "W": 52, "M": 12, "Q": 4, "h": 24, "min": 60, "s": 60}
# Without dates there is no calendar to follow: the period of days.
UNDATED_PERIOD = 7
# The kind of the calendar of dates that follow no regular grid: no period follows from it.
IRREGULAR = "irregular"
# More of the calendar missing than this, and filling would invent most of the series.
MAX_MISSING_SHARE = 0.5

# A grid this many times longer than the series is not its calendar, and is not built.
_MAX_GRID_GROWTH = 20
_MONTHS = ("JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC")
_DAYS = ("MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN")
# Nominal length in days of one step of each grid, to skip a grid far too fine before building it.
_STEP_DAYS = {"Y": 365.25, "Q": 91.3, "M": 30.4, "W": 7.0, "B": 1.4, "D": 1.0, "h": 1 / 24, "min": 1 / 1440,
              "s": 1 / 86400}


class CalendarRefused(ValueError):
    """A series that cannot be read on its calendar for what its data are (most of the calendar missing):
    a refusal naming the data, not a fault of the computation."""


def _days(index: pd.DatetimeIndex, start: int, end: int) -> float:
    """Days from position ``start`` to ``end`` of ``index``, in its own unit: a span of more than 292 years
    does not fit a difference of nanoseconds."""
    units_per_day = pd.Timedelta(days=1) // pd.Timedelta(1, unit=index.unit)
    return (int(index.asi8[end]) - int(index.asi8[start])) / units_per_day


def when(stamp: Any) -> Any:
    """A date as a user reads it: without a time of day at midnight."""
    return stamp.date() if isinstance(stamp, pd.Timestamp) and stamp == stamp.normalize() else stamp


def refuse_unreadable_dates(argument: str, series: pd.Series) -> None:
    """ValueError naming ``argument`` and the date when a date holds more than one value (which of
    them would count?) or a value is infinite (every mean, variance and test of the series would
    be infinite or fail)."""
    if isinstance(series.index, (pd.DatetimeIndex, pd.PeriodIndex)):
        repeated = series.index[series.index.duplicated()].unique()
        if len(repeated):
            raise ValueError(f"{argument}: {len(repeated)} date(s) hold more than one value, first "
                             f"{when(repeated.sort_values()[0])}; a time series holds one value per date: aggregate "
                             f"them first (for example data.groupby(level=0).mean())")
    if pd.api.types.is_numeric_dtype(series.dtype) and not pd.api.types.is_bool_dtype(series.dtype):
        # Read directly: pandas' to_numeric fails on an Arrow decimal column that lacks a value.
        values = series.to_numpy(dtype=np.float64, na_value=np.nan)
    else:
        values = pd.to_numeric(series, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
    infinite = np.isinf(values)
    if infinite.any():
        raise ValueError(f"{argument}: holds an infinite value at {when(series.index[infinite][0])}; a time series "
                         f"holds finite numbers")


_MONTH_STEPS = {1: "M", 3: "Q", 12: "Y"}


def _rule(offset: Any) -> Optional[str]:
    """The grid's kind ("D", "M", "Q", ...) of a one-step offset; None for multiples or others."""
    if offset is None or getattr(offset, "n", 1) != 1:
        return None
    if type(offset) is pd.DateOffset:
        # A step of months from any day of the month: its kind is its length.
        steps = offset.kwds
        months = steps.get("months", 0) + 12 * steps.get("years", 0) if set(steps) <= {"months", "years"} else 0
        return _MONTH_STEPS.get(months)
    name = offset.name.split("-")[0]
    if name in ("min", "B", "D", "h", "s", "W"):
        return name
    if name[:1] in ("M", "Q", "Y", "A") and len(name) <= 2:
        return "Y" if name[0] == "A" else name[0]
    return None


def _candidates(first: pd.Timestamp) -> Tuple[Tuple[Any, str], ...]:
    """The grids a series from ``first`` may be on, coarsest first, each with its kind. Years,
    quarters and months are tried at their starts, their ends and on the first date's own day."""
    month, day = _MONTHS[first.month - 1], _DAYS[first.dayofweek]
    grids = []
    for rule, months in (("Y", 12), ("Q", 3), ("M", 1)):
        anchor = "" if rule == "M" else f"-{month}"
        grids += [(to_offset(f"{rule}S{anchor}"), rule), (to_offset(f"{rule}E{anchor}"), rule),
                  (pd.DateOffset(months=months), rule)]
    return (*grids, *((to_offset(rule), rule_kind) for rule, rule_kind in
                      ((f"W-{day}", "W"), ("B", "B"), ("D", "D"), ("h", "h"), ("min", "min"), ("s", "s"))))


def calendar_offset(index: pd.DatetimeIndex) -> Tuple[Optional[Any], Optional[str]]:
    """The index's frequency, or the coarsest regular grid from its first date that holds every
    date, and the grid's kind ("D", "M", "Q", ...; None for a multiple step); (None, None) when no
    grid holds them (irregular times)."""
    if index.freq is not None:
        return index.freq, _rule(index.freq)
    if len(index) >= 3:
        inferred = pd.infer_freq(index)
        if inferred is not None:
            return to_offset(inferred), _rule(to_offset(inferred))
    if len(index) < 2:
        return None, None
    first, last = index[0], index[-1]
    span_days = _days(index, 0, -1)
    own_step = _most_common_step(index)
    if own_step is not None and not index.isin(pd.date_range(first, last, freq=own_step, unit=index.unit)).all():
        own_step = None
    for offset, rule in _candidates(first):
        steps = span_days / _STEP_DAYS[rule] + 1
        if steps < len(index) * 0.9:
            continue  # too coarse to hold every date
        if own_step is not None and own_step > pd.Timedelta(days=_STEP_DAYS[rule]) * 1.5:
            break  # finer than the series' own step, which holds every date: each gap would read as several
        if steps > _MAX_GRID_GROWTH * len(index) + 100:
            break  # this grid and every finer one would be nearly all gaps: the times are irregular
        if index.isin(pd.date_range(first, last, freq=offset, unit=index.unit)).all():
            return offset, rule
    if own_step is not None:
        offset = to_offset(own_step)
        return offset, _rule(offset)
    return None, None


def _most_common_step(index: pd.DatetimeIndex) -> Optional[pd.Timedelta]:
    """The most common difference between consecutive dates (the shortest of equally common ones); None
    for a step of a month or more, whose length varies with the month."""
    steps = np.diff(index.asi8)
    values, counts = np.unique(steps[steps > 0], return_counts=True)
    if not len(values):
        return None
    step = pd.Timedelta(int(values[np.argmax(counts)]), unit=index.unit)
    return step if step < pd.Timedelta(days=28) else None


def default_period(rule: Optional[str]) -> Optional[int]:
    """The seasonal period that the calendar's kind implies; None when none does (years, multiples)."""
    return SEASONAL_PERIODS.get(rule) if rule else None


def on_calendar(series: pd.Series, argument: str = "dataset") -> Tuple[pd.Series, Optional[str]]:
    """The series (time-ordered, values present) on its calendar, with the dates it misses filled by
    linear interpolation, and the calendar's kind: None for undated series and IRREGULAR for dates on
    no regular grid, both read in their order, "" for a calendar of a multiple step. A series of periods
    is read at the periods' starts. ValueError naming ``argument`` and the longest gap when most of the
    calendar is missing."""
    if isinstance(series.index, pd.PeriodIndex):
        series = series.set_axis(_period_starts(series.index))
    if not isinstance(series.index, pd.DatetimeIndex):
        return series, None
    if len(series) < 2:
        return series, IRREGULAR
    offset, rule = calendar_offset(series.index)
    if offset is None:
        logger.warning("%s: its dates follow no regular calendar; its course is read in date order, each "
                       "value one step after the other", argument)
        return series, IRREGULAR
    dates = pd.date_range(series.index[0], series.index[-1], freq=offset, unit=series.index.unit)
    missing = len(dates) - len(series)
    rule = rule or ""
    if missing <= 0:
        return series, rule
    gap_start, gap_end = _longest_gap(series.index, dates)
    share = missing / len(dates)
    if share > MAX_MISSING_SHARE:
        raise CalendarRefused(f"{argument}: {missing} of the {len(dates)} dates of its calendar ({_named(offset, rule)}) hold no "
                         f"value, the longest gap from {when(gap_start)} to {when(gap_end)}; too few to put the "
                         f"series on its calendar")
    logger.warning("%s: %d of the %d dates of its calendar (%s) hold no value, the longest gap from %s to %s; "
                   "the measures of its course read them filled by linear interpolation", argument,
                   missing, len(dates), _named(offset, rule), when(gap_start), when(gap_end))
    return series.reindex(dates).interpolate(method="linear"), rule


def _period_starts(periods: pd.PeriodIndex) -> pd.DatetimeIndex:
    """The periods' starts: as nanoseconds where they fit them, else as seconds (periods spanning more than
    the 584 years that nanoseconds reach, from 1677 to 2262)."""
    try:
        return periods.to_timestamp()
    except pd.errors.OutOfBoundsDatetime:
        return pd.DatetimeIndex(periods.asfreq("s", how="start").asi8.astype("datetime64[s]"))


_KINDS = {"Y": "yearly", "Q": "quarterly", "M": "monthly", "W": "weekly", "B": "business days", "D": "daily",
          "h": "hourly", "min": "by the minute", "s": "by the second", IRREGULAR: "irregular dates"}


def calendar_name(rule: Optional[str]) -> str:
    """How a calendar's kind reads in a message."""
    return _KINDS.get(rule or "", "of a multiple step")


def _named(offset: Any, rule: str) -> str:
    return _KINDS.get(rule) or getattr(offset, "freqstr", None) or str(offset)


def _longest_gap(present: pd.DatetimeIndex, dates: pd.DatetimeIndex) -> Tuple[pd.Timestamp, pd.Timestamp]:
    # The runs of absent dates start where the flags rise and end where they fall; the first longest wins.
    edges = np.flatnonzero(np.diff(np.concatenate(([False], ~dates.isin(present), [False])).astype(np.int8)))
    if not len(edges):
        return dates[0], dates[-1]
    starts, ends = edges[::2], edges[1::2]
    longest = int(np.argmax(ends - starts))
    return dates[starts[longest]], dates[ends[longest] - 1]
