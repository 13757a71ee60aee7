"""Association measures between two variables and their registry."""

from __future__ import annotations

import math
from typing import Any, Callable, List, NamedTuple, Sequence

import numpy as np
import pandas as pd

from ovix_vantrel._native import measures as _kernels
from ovix_vantrel.core._registry import named_record, register_once
from ovix_vantrel.core.measures._arrays import as_codes, as_float_array


class Measure(NamedTuple):
    name: str
    value: float


MeasureCallback = Callable[[Sequence[Any], Sequence[Any]], Measure]

CORRELATION_MEASURES: List[MeasureCallback] = []


def correlation_measure(custom_measure_callable: Callable[..., float]) -> MeasureCallback:
    """A decorator used to create and register a custom correlation measure"""
    return register_once(CORRELATION_MEASURES, named_record(Measure, custom_measure_callable))


def association(contingency_table: Any) -> float:
    """Cramer's V of a table of counts (rows: categories of x, columns: categories of y)."""
    table = np.asarray(contingency_table, dtype=np.float64)
    if table.ndim != 2:
        raise ValueError(f"contingency_table: expected a two-dimensional table of counts, got {table.ndim} dimensions")
    rows, cols = table.shape
    return _kernels.cramers_v(np.ascontiguousarray(table.ravel()), rows, cols)


def _as_array(values: Any) -> np.ndarray:
    if isinstance(values, (pd.Series, pd.Index)):
        return values.to_numpy()
    return np.asarray(values, dtype=object) if isinstance(values, (list, tuple)) else np.asarray(values)


def _complete_pairs(x: Any, y: Any) -> tuple[Any, Any]:
    """The pairs of ``x`` and ``y`` in which neither value is missing: an association is measured
    on the rows that hold both variables, so one missing value cannot turn the measure into NaN."""
    x_values, y_values = _as_array(x), _as_array(y)
    if len(x_values) != len(y_values):
        return x, y  # no pairs to match: the measure answers for samples of different sizes
    present = ~(pd.isna(x_values) | pd.isna(y_values))
    if present.all():
        return x, y
    return _kept(x, x_values, present), _kept(y, y_values, present)


def _kept(values: Any, array: np.ndarray, present: np.ndarray) -> Any:
    # A column keeps its own type: the array of a column of zoned dates holds timestamp objects, which
    # no conversion to numbers takes, where the column itself converts as dates without a zone do.
    if isinstance(values, pd.Series):
        return values.iloc[present]
    if isinstance(values, pd.Index):
        return values[present]
    return array[present]


def _pearson(x: Sequence[float], y: Sequence[float]) -> float:
    x, y = _complete_pairs(x, y)
    if len(x) < 2 or len(y) < 2:
        return math.nan
    return _kernels.pearson(as_float_array(x, "x"), as_float_array(y, "y"))


@correlation_measure
def pearsons(x: List[float], y: List[float]) -> float:
    """Pearson product-moment correlation of two continuous variables."""
    return _pearson(x, y)


@correlation_measure
def spearmans(x: List[float], y: List[float]) -> float:
    """Spearman rank-order correlation of two continuous variables."""
    from scipy import stats

    x, y = _complete_pairs(x, y)
    try:
        xs, ys = as_float_array(x, "x"), as_float_array(y, "y")
    except (TypeError, ValueError):
        # Ordered values that are not numbers (dates, text): ranked by the library routine.
        return float(stats.spearmanr(x, y)[0])
    return _kernels.spearman(xs, ys)


@correlation_measure
def cramersv(x: List[Any], y: List[Any]) -> float:
    """Cramer's V of two categorical variables; pairs with a missing value are left out."""
    if len(x) < 2:
        return math.nan
    x_codes, x_categories = as_codes(x)
    y_codes, y_categories = as_codes(y)
    return _kernels.cramers_v_codes(x_codes, y_codes, x_categories, y_categories)


@correlation_measure
def pointbiserial(x: List[float], y: List[float]) -> float:
    """Point-biserial correlation of a binary variable (coded as two numbers) and a continuous one."""
    return _pearson(x, y)


@correlation_measure
def rankbiserial(x: List[Any], y: List[float]) -> float:
    """Signed rank-biserial correlation of the pair of categories of x that differ most in y."""
    x, y = _complete_pairs(x, y)
    if len(x) < 2:
        return math.nan
    codes, categories = as_codes(x)
    if categories < 2:
        return math.nan
    return _kernels.rank_biserial(as_float_array(y, "y"), codes, categories)


@correlation_measure
def epsilonSquare(x: List[Any], y: List[float]) -> float:  # noqa: N802 - registered name
    """Epsilon-squared effect size of the Kruskal-Wallis test of y across the categories of x."""
    x, y = _complete_pairs(x, y)
    if len(x) < 2:
        return math.nan
    codes, categories = as_codes(x)
    if categories < 2:
        return math.nan
    h = _kernels.kruskal_h(as_float_array(y, "y"), codes, categories)
    n = len(y)
    return h * (n + 1) / (n**2 - 1)
