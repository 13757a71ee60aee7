"""Measures over many columns at once, the columns spread over threads.

The drift scans run every measure on every feature of two datasets. The native kernels
release the GIL while they sort and count, so the columns of one pass run on separate cores;
the results are those of the same calls made one after the other.
"""

from __future__ import annotations

import os
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Dict, Hashable, List, Optional, Sequence, Union

import numpy as np
import pandas as pd

Measure = Callable[..., Any]

# Rows per column from which a pass spreads its columns over threads by default.
PARALLEL_MIN_ROWS = 20_000


def available_cores() -> int:
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - platforms without affinity masks
        return os.cpu_count() or 1


def measure_columns(
    measures: Union[Measure, Sequence[Measure]],
    expected: Any,
    new: Any,
    columns: Sequence[Hashable],
    *,
    max_workers: Optional[int] = None,
    **kwargs: Any,
) -> Dict[Hashable, Any]:
    """``measure(expected[c], new[c], **kwargs)`` for every column ``c`` of ``columns``, keyed
    by column in that order: the measure's result, or for a sequence of measures the list of
    their results in their order.

    ``expected`` and ``new`` are anything that hands out a column by its name (frames, mappings
    of arrays). ``max_workers`` bounds the threads (default: the available cores, at most one
    per column, for columns of ``PARALLEL_MIN_ROWS`` rows or more; 1 runs the columns in this
    thread). The first error a column raises is raised
    here, after the columns already running have finished.
    """
    several = not callable(measures)
    chosen: List[Measure] = list(measures) if several else [measures]
    columns = list(columns)
    if max_workers is not None and (isinstance(max_workers, bool) or not isinstance(max_workers, int) or max_workers < 1):
        raise ValueError(f"max_workers: expected a positive whole number, got {max_workers!r}")
    if max_workers is None:
        # Threads pay off once a column takes longer to measure than a thread takes to start.
        large = bool(columns) and _length(expected[columns[0]]) >= PARALLEL_MIN_ROWS
        max_workers = available_cores() if large else 1
    workers = min(max_workers, len(columns))

    def one(column: Hashable) -> Any:
        expected_column, new_column = _gathered(expected[column]), _gathered(new[column])
        results = [measure(expected_column, new_column, **kwargs) for measure in chosen]
        return results if several else results[0]

    if workers <= 1:
        return {column: one(column) for column in columns}
    pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="measure-columns")
    try:
        return dict(zip(columns, pool.map(one, columns)))
    finally:
        # After an error, columns not yet started are dropped rather than computed for nothing.
        pool.shutdown(wait=True, cancel_futures=True)


def _length(column: Any) -> int:
    try:
        return len(column)
    except TypeError:  # a back-end's column without a length (a lazy frame): worth threads
        return PARALLEL_MIN_ROWS


def _gathered(column: Any) -> Any:
    """A strided float column (a frame built from one 2-d array) as a contiguous series of the
    same index and name: every measure would otherwise gather it again, and each gathering
    read loads every cache line of the whole array."""
    if type(column) is pd.Series and column.dtype == np.float64:
        values = column.to_numpy(copy=False)
        if not values.flags.c_contiguous:
            return pd.Series(np.ascontiguousarray(values), index=column.index, name=column.name, copy=False)
    return column
