"""The columns a drift scan measures over a base and a comparison Spark frame, and the samples its
drift measures receive: each measure family (ranges and bin edges, histograms, Kolmogorov-Smirnov
tests) is computed once for all scanned columns, on first use, and a Spark failure stays with the
columns that cause it.

The column set takes its steps on the grid of Spark's own expressions (``grid_scan``), whatever the
executors' Python: shipping a pass's rows to Python workers costs more than the grid's passes over every
column, and the grid's two passes give the ranges, the histograms and most statistics. The statistics
left unsettled are searched for by ``ks``, and the bins a grid cell leaves in doubt counted by
``workers``, each count where the executors' Python can make it; histograms on edges of another rule
than the scan's are binned as any Spark frames are (``frames``).

It may call every other module of the package; none of them calls it.
"""

from __future__ import annotations

import logging
import math
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Set, Tuple

import numpy as np
from pyspark.sql import DataFrame
from pyspark.sql import functions as F

from ovix_vantrel.core import _histogram_bins as _bins
from ovix_vantrel.core._histogram_bins import CountedShares
from ovix_vantrel.core.calculation_handlers import proxy_calculation_for_type, register_histogram_handler
from ovix_vantrel.core.datasets.clauses import Dialect, quote_name
from ovix_vantrel.core.datasets.utils import histogram_bin_breakpoints
from ovix_vantrel.core.measures._ks import ks_2samp_pvalue_from_statistic
from ovix_vantrel.spark.datasets.base_spark_dataset import present_sql
from ovix_vantrel.spark.datasets.utils import (
    column_type_name,
    population_extent,
    signless_zero_sql,
    spark_numeric_types,
)
from ovix_vantrel.spark.drift.buckets import (
    _SIDE,
    SPARK_ERRORS,
    _Counted,
    _Range,
    _request,
    _value_name,
    histogram_buckets,
)
from ovix_vantrel.spark.drift.frames import spark_histogram_handler
from ovix_vantrel.spark.drift.grid import _GridColumn, _GridCounts, _grid_second_pass
from ovix_vantrel.spark.drift.grid_scan import _GridSteps
from ovix_vantrel.spark.drift.ks import _finite, _Search, _settle, ks_statistics
from ovix_vantrel.spark.drift.workers import _count

# The package's one log, under the name its users set its level by.
log = logging.getLogger(__package__)


def _is_number_kind(frame: DataFrame, name: str) -> bool:
    type_name = column_type_name(frame, name)
    return type_name in spark_numeric_types or type_name == "boolean"


# Times only: a Spark date holds what a pandas column of `datetime.date` objects holds, which the pandas
# datasets keep as objects, so its ordered measures are not computable there either.
_TIME_TYPES = ("timestamp", "timestamp_ntz")


def _is_time_kind(frame: DataFrame, name: str) -> bool:
    return column_type_name(frame, name) in _TIME_TYPES


def _numeric_sql(frame: DataFrame, name: str) -> str:
    """The column as doubles, NaN as missing and -0.0 as 0.0, as SQL text; times as microseconds
    since the epoch, which order them as the pandas datasets' nanoseconds do (a test of ordered values
    depends on the order only)."""
    if _is_time_kind(frame, name):
        return f"CAST(UNIX_MICROS(CAST({quote_name(name, Dialect.SPARK_SQL)} AS TIMESTAMP)) AS DOUBLE)"
    return signless_zero_sql(f"CAST({present_sql(frame, name)} AS DOUBLE)")


def _text_sql(frame: DataFrame, name: str) -> str:
    """The column as text, as SQL text."""
    if _is_number_kind(frame, name):
        # Numbers of either side compare as numbers, whatever their storage type.
        return f"CAST({_numeric_sql(frame, name)} AS STRING)"
    return f"CAST({present_sql(frame, name)} AS STRING)"


class SparkDriftColumns(_GridSteps):
    """The scanned columns of a base and a comparison Spark frame, each measure family computed
    once for all of them on first use."""

    def __init__(self, base: DataFrame, comparison: DataFrame, names: Sequence[str], categorical: Set[str],
                 built_categories: Optional[Mapping[str, Dict[Any, List[int]]]] = None) -> None:
        self.names = list(dict.fromkeys(names))
        # Per text column, the count per side of each category, where the datasets counted them when built.
        self._built_categories: Dict[str, Dict[Any, List[int]]] = dict(built_categories or {})
        self.categorical = {name for name in self.names if name in categorical}
        # A categorical column of dates is measured as numbers too, as on pandas: its categories compare
        # alike either way, and the ordered measures get its order.
        self.numeric = {
            name for name in self.names
            if all(_is_number_kind(frame, name) or (name in self.categorical and _is_time_kind(frame, name))
                   for frame in (base, comparison))
        }
        self._index = {name: index for index, name in enumerate(self.names)}
        self._base, self._comparison = base, comparison
        self._all_tagged: Optional[DataFrame] = None
        self._ranges: Optional[Dict[str, _Range]] = None
        self._histograms: Dict[str, Any] = {}
        self._histogram_edges: Dict[str, np.ndarray] = {}
        self._statistics: Optional[Dict[str, Any]] = None
        # Each numeric column's counts on the grid, the statistics settled in the histogram pass, and the
        # searches it narrowed further: their grid with the open cells split, and the parts whose values a
        # last pass counts.
        self._grids: Dict[int, _GridColumn] = {}
        self._settled: Dict[int, float] = {}
        self._refined: Dict[int, _GridCounts] = {}
        self._pending: Dict[int, Tuple[_Search, Set[int]]] = {}
        self._bin_rules: Dict[str, Tuple[Tuple[Any, ...], np.ndarray]] = {}

    # The two frames as one, each row tagged with its side, a column per scanned name.
    def _tagged(self, names: Iterable[str]) -> DataFrame:
        if self._all_tagged is None:
            # Built once, as one SQL text per side: an expression built of Column calls costs a call into the
            # JVM per operator, which over a few dozen columns outlasts a pass's own planning.
            def side(frame: DataFrame, tag: int) -> DataFrame:
                values = [
                    f"{_numeric_sql(frame, n) if n in self.numeric else _text_sql(frame, n)} AS "
                    f"`{_value_name(self._index[n])}`"
                    for n in self.names
                ]
                return frame.selectExpr(f"{tag} AS `{_SIDE}`", *values)

            self._all_tagged = side(self._base, 0).unionByName(side(self._comparison, 1))
        return self._all_tagged.select(_SIDE, *[_value_name(self._index[n]) for n in names])

    # ---------------------------------------------------------------- ranges and bin edges

    def ranges(self) -> Dict[str, _Range]:
        if self._ranges is None:
            # Spark's own expressions, whatever the executors' Python: a pass that ships the rows to Python
            # workers costs more in the shipping alone than the grid's pass over every column.
            self._ranges = _guarded_per_column(self._ranges_on_grid, sorted(self.numeric, key=self._index.get))
        return self._ranges

    def _measured(self, name: str) -> _Range:
        found = self.ranges()[name]
        if isinstance(found, BaseException):
            raise found
        return found

    def holds_values(self, name: str, side: int) -> bool:
        """Whether one side of a continuous column holds a value that is not missing (a categorical
        column's missing entries are a category of their own)."""
        if name not in self.numeric:
            return True
        found = self.ranges()[name]
        return isinstance(found, BaseException) or found.extremes[side][0] is not None

    def breakpoints(self, name: str) -> np.ndarray:
        """The common bin edges of a continuous column, as the pandas datasets derive them."""
        found = self._measured(name)
        (min0, max0), (min1, max1) = found.extremes
        nan = math.nan
        as_number = lambda value: nan if value is None else float(value)  # noqa: E731
        low, high = min(as_number(min0), as_number(min1)), max(as_number(max0), as_number(max1))
        spread = as_number(found.spread)
        # Scott's n is the count of the values binned: missing rows are in no bin.
        values = sum(found.present)
        if math.isinf(low) or math.isinf(high):
            # As on pandas: infinities span no width that bins could divide, so the edges span the
            # finite values (and are as wide as theirs) and the infinities lie beyond the outermost edges.
            low, high, spread, values = self._finite_extent(name)
        arguments = (values, low, high, spread)
        edges = histogram_bin_breakpoints(*arguments)
        self._bin_rules[name] = (arguments, edges)
        return edges

    def _finite_extent(self, name: str) -> Tuple[float, float, float, int]:
        """Minimum, maximum and population standard deviation of the finite values of a column over
        both frames (all NaN when it has none), and their count."""
        index = self._index[name]
        if index in self._grids and self._grids[index].finite is not None:
            return self._grids[index].finite
        v = F.col(_value_name(index))
        finite = self._tagged([name]).where(_finite(v))
        low, high, spread = population_extent(finite, v)
        if low is None:
            return math.nan, math.nan, math.nan, 0
        return float(low), float(high), float(spread), finite.count()

    # ---------------------------------------------------------------- histograms

    def histogram(self, name: str, breakpoints: Optional[np.ndarray]) -> Tuple[List[float], List[float]]:
        """Shares of both sides over the bins of ``breakpoints`` (a numeric column) or over the
        categories (a categorical column, when ``breakpoints`` is None)."""
        if breakpoints is None and name not in self.categorical:
            raise ValueError(f"{name}: a numeric histogram needs bin edges")
        if breakpoints is not None:
            measured = self._measured(name)
            if measured.present == (0, 0) or self._unbinnable(name, breakpoints):
                # Nothing to bin, and no edges can be derived from no values.
                return [], []
        if name not in self._histograms or (
            breakpoints is not None and not np.array_equal(self._histogram_edges.get(name), breakpoints)
        ):
            self._compute_histograms(name, breakpoints)
        found = self._histograms[name]
        if isinstance(found, BaseException):
            raise found
        return found

    def _unbinnable(self, name: str, breakpoints: np.ndarray) -> bool:
        """Whether ``breakpoints`` hold no finite edge because the column holds no finite value (only
        infinities and missing ones), as on pandas: such a column is not computable, like one without
        values, where the infinities would otherwise be taken for values to bin."""
        edges = np.asarray(breakpoints, dtype=np.float64)
        return edges.ndim == 1 and not np.isfinite(edges).any() and math.isnan(self._finite_extent(name)[0])

    def _compute_histograms(self, name: str, breakpoints: Optional[np.ndarray]) -> None:
        """Histograms of every column not yet counted, in one job: continuous columns on their
        common edges (``breakpoints`` for ``name``), categorical ones over their values."""
        wanted: Dict[str, Optional[np.ndarray]] = {}
        for other in self.names:
            if other in self._histograms and other != name:
                continue
            if other in self.categorical:
                wanted[other] = None
            elif other in self.numeric:
                # A column without usable edges (no values) must not keep the others from counting.
                edges = _quietly(lambda column: _bins.as_breakpoints(
                    breakpoints if column == name else self.breakpoints(column)), other)
                if edges is None:
                    continue
                wanted[other] = edges
        if name not in wanted and name not in self.categorical:
            wanted[name] = _bins.as_breakpoints(breakpoints)
        found = _guarded_per_column(self._count_histograms_on_grids, list(wanted), wanted)
        for other, shares in found.items():
            self._histograms[other] = shares
            if wanted[other] is not None:
                self._histogram_edges[other] = wanted[other]

    def _count_on_edges(self, names: Sequence[str], edges: Mapping[str, np.ndarray]) -> Dict[str, Any]:
        requests = {self._index[n]: _request(self._index[n], histogram_buckets(edges[n])) for n in names}
        counted = _count(self._tagged(names), requests)
        return {n: self._shares(n, _bin_counts(counted[self._index[n]], edges[n])) for n in names}

    def _shares(self, name: str, counts: np.ndarray) -> Tuple[List[float], List[float]]:
        totals = self.ranges()[name].present
        return CountedShares(*((counts[side] / totals[side]).tolist() if totals[side] else [] for side in (0, 1)),
                             sizes=totals)

    # ---------------------------------------------------------------- Kolmogorov-Smirnov

    def ks_2samp(self, name: str) -> Tuple[Optional[float], float]:
        """(statistic, p-value) of the two-sample test on the present values, as the pandas path gives
        it: text cannot be tested, and a side without present values gives NaN."""
        if name not in self.numeric:
            raise ValueError(f"{name}: text values have no order for a Kolmogorov-Smirnov test")
        if self._statistics is None:
            self._statistics = self._compute_statistics()
        found = self._statistics.get(name)
        if isinstance(found, BaseException):
            raise found
        if found is None:
            return None, math.nan
        sizes = self._measured(name).present
        return found, ks_2samp_pvalue_from_statistic(found, sizes[0], sizes[1])

    def _testable(self, names: Iterable[str]) -> List[str]:
        """The numeric columns among ``names`` whose test has a value: measured, and a present value
        on both sides (the counts leave missing values out)."""
        ranges = self.ranges()
        return [
            name for name in sorted(set(names) & self.numeric, key=self._index.get)
            if not isinstance(ranges[name], BaseException) and min(ranges[name].present) > 0
        ]

    def _compute_statistics(self) -> Dict[str, Any]:
        ranges = self.ranges()
        found: Dict[str, Any] = {
            name: ranges[name] for name in self.numeric if isinstance(ranges[name], BaseException)
        }
        found.update(_guarded_per_column(self._count_statistics, self._testable(self.numeric)))
        return found

    def _count_statistics(self, names: Sequence[str]) -> Dict[str, float]:
        ranges = self.ranges()
        columns = {
            self._index[n]: (ranges[n].present, float(ranges[n].low), float(ranges[n].high)) for n in names
        }
        statistics = {index: self._settled[index] for index in columns if index in self._settled}
        columns = {index: column for index, column in columns.items() if index not in statistics}
        pending = {index: self._pending[index] for index in columns if index in self._pending}
        if pending:
            # The parts the histogram pass left open: their values settle the searches, in one more pass.
            found = _grid_second_pass(self._tagged(self.names[index] for index in pending), {}, {}, {}, [],
                                      {index: parts for index, (_, parts) in pending.items()})
            for index, (search, _) in pending.items():
                _settle(search, found["values"][index])
                statistics[index] = search.statistic()
            columns = {index: column for index, column in columns.items() if index not in statistics}
        first = {index: (self._refined[index] if index in self._refined else self._grids[index].grid).counted()
                 for index in columns if index in self._grids}
        if columns:
            statistics.update(ks_statistics(self._tagged(self.names[index] for index in columns), columns, first))
        return {n: statistics[self._index[n]] for n in names}


def _bin_counts(counted: _Counted, edges: np.ndarray) -> np.ndarray:
    """The counts of each side (a row per side) in the bins of ``edges``, from the counted buckets."""
    counts = np.zeros((2, len(edges) - 1), dtype=np.int64)
    for slot, (c0, c1) in counted.counts.items():
        counts[:, slot] = (c0, c1)
    return counts


def _quietly(compute: Any, name: str) -> Any:
    try:
        return compute(name)
    except (ValueError, *SPARK_ERRORS):
        return None


def _guarded_per_column(compute: Any, names: Sequence[str], *arguments: Any) -> Dict[str, Any]:
    """``compute(names, ...)`` for all names in one go; when Spark fails, again name by name, so
    that the failure stays with the columns that cause it (their entry is the error)."""
    if not names:
        return {}
    try:
        return compute(names, *arguments)
    except SPARK_ERRORS as error:
        if len(names) == 1:
            return {names[0]: error}
    found: Dict[str, Any] = {}
    for name in names:
        try:
            found.update(compute([name], *arguments))
        except SPARK_ERRORS as error:
            found[name] = error
    return found


# --------------------------------------------------------------------------- the scan's samples


class SparkDriftSample:
    """One side of one scanned column, as a drift measure receives it: its histograms and its
    Kolmogorov-Smirnov test come from the column set it belongs to."""

    def __init__(self, columns: SparkDriftColumns, name: str, side: int) -> None:
        self.columns, self.name, self.side = columns, name, side
        # What the scans read to tell numbers from text, as they read a pandas column's type.
        self.dtype = np.dtype(np.float64) if name in columns.numeric else np.dtype(object)

    def __repr__(self) -> str:
        return f"SparkDriftSample({self.name!r}, side={self.side})"

    def holds_values(self) -> bool:
        return self.columns.holds_values(self.name, self.side)


def _not_computable(name: str, what: str, error: BaseException) -> None:
    log.info(f"Drift measure '{what}' for {name} - not computable: {type(error).__name__}: {error}")


def sample_histogram(
    expected_dist: SparkDriftSample,
    new_dist: SparkDriftSample,
    number_of_bins: Optional[int] = None,
    bucket_type: str = "bins",
    is_categorical: bool = False,
    breakpoints: Optional[Sequence[float]] = None,
    **_: Any,
) -> Tuple[List[float], List[float]]:
    columns, name = expected_dist.columns, expected_dist.name
    if not is_categorical and breakpoints is None and isinstance(columns.ranges().get(name), BaseException):
        _not_computable(name, "histogram", columns.ranges()[name])
        return [], []
    if not is_categorical and breakpoints is None:
        # Edges of another rule than the scan's: the column alone, as any Spark frame.
        tagged = columns._tagged([name])
        value = _value_name(columns._index[name])
        return spark_histogram_handler(
            tagged.where(F.col(_SIDE) == 0).select(F.col(value).alias(name)),
            tagged.where(F.col(_SIDE) == 1).select(F.col(value).alias(name)),
            number_of_bins=number_of_bins,
            bucket_type=bucket_type,
        )
    try:
        return columns.histogram(name, None if is_categorical else np.asarray(breakpoints, dtype=np.float64))
    except SPARK_ERRORS as error:
        _not_computable(name, "histogram", error)
        return [], []


def sample_ks_2samp(df1: SparkDriftSample, df2: SparkDriftSample) -> Tuple[Optional[float], float]:
    try:
        return df1.columns.ks_2samp(df1.name)
    except SPARK_ERRORS as error:
        _not_computable(df1.name, "kolmogorov_smirnov", error)
        return None, math.nan


register_histogram_handler(SparkDriftSample, sample_histogram)
proxy_calculation_for_type("ks_2samp", SparkDriftSample)(sample_ks_2samp)


def _built_text_counts(dataset: Any, comparison: Any, names: Sequence[str], categorical: Set[str]
                       ) -> Dict[str, Dict[Any, List[int]]]:
    """Per text category column of ``names`` that both datasets summarised when they were built, the count
    of each category in each (the summary counts every text of the rows the scan reads, missing ones left out,
    as the scan's shares leave them out): the scan need not count them again."""
    summaries = [getattr(side, "_built_summary", None) for side in (dataset, comparison)]
    if any(summary is None for summary in summaries):
        return {}
    found: Dict[str, Dict[Any, List[int]]] = {}
    for name in names:
        if name not in categorical or any(column_type_name(side._all_data, name) != "string"
                                          for side in (dataset, comparison)):
            continue
        entries = [summary[1].get(name) for summary in summaries]
        if any(entry is None for entry in entries):
            continue
        counts: Dict[Any, List[int]] = {}
        for side, (labels, numbers) in enumerate(entries):
            for label, number in zip(labels, numbers):
                counts.setdefault(label, [0, 0])[side] = int(number)
        found[name] = counts
    return found


def drift_samples(
    dataset: Any, comparison: Any, names: Sequence[str], categorical: Set[str]
) -> Dict[str, Tuple[SparkDriftSample, SparkDriftSample, Optional[np.ndarray]]]:
    """Per name: the base and the comparison sample of a drift scan over two Spark datasets, and
    the common bin edges of a continuous column (None for a categorical one)."""
    columns = SparkDriftColumns(dataset._all_data, comparison._all_data, names, categorical,
                                _built_text_counts(dataset, comparison, names, categorical))
    found = {}
    for name in columns.names:
        edges = None
        if name not in columns.categorical:
            if name not in columns.numeric:
                raise ValueError(f"could not convert the text of column {name!r} to numbers")
            if not (columns.holds_values(name, 0) and columns.holds_values(name, 1)):
                found[name] = (SparkDriftSample(columns, name, 0), SparkDriftSample(columns, name, 1), None)
                continue
            try:
                edges = columns.breakpoints(name)
            except SPARK_ERRORS as error:
                _not_computable(name, "bin edges", error)
        found[name] = (SparkDriftSample(columns, name, 0), SparkDriftSample(columns, name, 1), edges)
    return found
