"""Measures over many columns at once, the columns spread over threads.

The drift scans run every measure on every feature of two datasets. The native kernels
release the GIL while they sort and count, so the columns of one pass run on separate cores;
the results are those of the same calls made one after the other.
"""

from __future__ import annotations

import functools
import os
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Dict, Hashable, List, Optional, Sequence, Union

import numpy as np
import pandas as pd

from ovix_vantrel._native import histogram as _histogram
from ovix_vantrel.core.measures.drift_measures import SamplePair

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
    start_first: Sequence[Hashable] = (),
    **kwargs: Any,
) -> Dict[Hashable, Any]:
    """``measure(expected[c], new[c], **kwargs)`` for every column ``c`` of ``columns``, keyed
    by column in that order: the measure's result, or for a sequence of measures the list of
    their results in their order.

    ``expected`` and ``new`` are anything that hands out a column by its name (frames, mappings
    of arrays). ``max_workers`` bounds the threads (default: the available cores, at most one
    per column, for columns of ``PARALLEL_MIN_ROWS`` rows or more; 1 runs the columns in this
    thread). The columns of ``start_first`` are started before the others, where threads measure
    them: columns whose measuring holds the interpreter's lock, which the others' kernels then run
    beside. The first error a column raises (in the order of ``columns``) is raised here, after the
    columns already running have finished.
    """
    several = not callable(measures)
    chosen: List[Measure] = list(measures) if several else [measures]
    columns = list(columns)
    if max_workers is not None and (isinstance(max_workers, bool) or not isinstance(max_workers, int) or max_workers < 1):
        raise ValueError(f"max_workers: expected a positive whole number, got {max_workers!r}")
    if max_workers is None:
        max_workers = pass_workers(expected[columns[0]], len(columns)) if columns else 1
    workers = min(max_workers, len(columns))

    expected_columns, new_columns = PassColumns(expected, columns), PassColumns(new, columns)

    def one(column: Hashable) -> Any:
        pair = SamplePair(expected_columns[column], new_columns[column], **kwargs)
        results = [pair.measure(measure) for measure in chosen]
        return results if several else results[0]

    first = set(start_first)
    order = sorted(range(len(columns)), key=lambda position: columns[position] not in first)
    return dict(zip(columns, on_threads(one, columns, workers, order=order)))


def pass_workers(column: Any, pieces: int) -> int:
    """Threads for a pass of ``pieces`` pieces of work over columns as long as ``column``: the available
    cores, at most one per piece, once a column has ``PARALLEL_MIN_ROWS`` rows; else 1."""
    # Threads pay off once a column takes longer to measure than a thread takes to start.
    return min(available_cores(), max(pieces, 1)) if _length(column) >= PARALLEL_MIN_ROWS else 1


def on_threads(
    function: Callable[[Any], Any], items: Sequence[Any], workers: int, order: Optional[Sequence[int]] = None,
) -> List[Any]:
    """``[function(item) for item in items]`` on up to ``workers`` threads (1: in this thread), the
    threads taking the items at the positions of ``order`` first to last (default: in turn). The error
    of the earliest item that raises one is raised here, after the items already running have finished."""
    items = list(items)
    workers = min(workers, len(items))
    if workers <= 1:
        return [function(item) for item in items]
    if getattr(_IN_SHARED_POOL, "active", False):
        # An item that spreads work of its own must not wait on the threads its caller holds.
        pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="measure-columns")
        try:
            # Submitted in ``order``, so that the pool's queue hands them out in it.
            started = {position: pool.submit(function, items[position])
                       for position in (range(len(items)) if order is None else order)}
            return [started[position].result() for position in range(len(items))]
        finally:
            # After an error, items not yet started are dropped rather than computed for nothing.
            pool.shutdown(wait=True, cancel_futures=True)
    results: List[Any] = [None] * len(items)
    positions = iter(range(len(items)) if order is None else order)
    taking = threading.Lock()
    errors: Dict[int, BaseException] = {}

    def run() -> None:
        _IN_SHARED_POOL.active = True
        try:
            while True:
                with taking:
                    position = next(positions, None)
                    # After an error, later items not yet started are dropped rather than computed for
                    # nothing; earlier ones still run, as a loop over the items would have met them first.
                    while position is not None and errors and position > min(errors):
                        position = next(positions, None)
                if position is None:
                    return
                try:
                    results[position] = function(items[position])
                except BaseException as error:
                    with taking:
                        errors[position] = error
        finally:
            _IN_SHARED_POOL.active = False

    runners = [_shared_pool(workers).submit(run) for _ in range(workers)]
    for runner in runners:
        runner.result()
    if errors:
        # The error of the earliest item, as a loop over the items would have met it first.
        raise errors[min(errors)]
    return results


# Threads started once for the process: starting one waits for it to take the interpreter's lock, which
# the columns already running hold often, so a pool started per pass spent much of a short pass starting.
_SHARED_POOL: List[Any] = [None, 0]  # the pool and the process it belongs to
_SHARED_POOL_LOCK = threading.Lock()
_IN_SHARED_POOL = threading.local()


def _after_fork_in_child() -> None:
    # A fork taken while another thread held the lock would leave it held in the child for good.
    global _SHARED_POOL_LOCK
    _SHARED_POOL_LOCK = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _shared_pool(workers: int) -> ThreadPoolExecutor:
    """The process's pool of at least ``workers`` threads; a new one in a forked child, whose parent's
    threads did not come with it."""
    with _SHARED_POOL_LOCK:
        pool, owner = _SHARED_POOL
        if pool is None or owner != os.getpid() or pool._max_workers < workers:
            if pool is not None and owner == os.getpid():
                pool.shutdown(wait=False)
            pool = ThreadPoolExecutor(max_workers=max(workers, available_cores()), thread_name_prefix="measure-columns")
            _SHARED_POOL[:] = [pool, os.getpid()]
        return pool


def return_freed_memory() -> None:
    """Hands back to the system the pages that the C library's allocator keeps free in every thread's
    arena (glibc; elsewhere nothing is done). Once a large array is freed, glibc serves arrays up to
    its size from the arenas instead of from pages of their own, and an arena keeps what is freed in
    it: the threads that grew a search's trees would keep their nodes' columns resident beside what
    comes next, which other threads cannot reuse. Called where a stage of such work has ended."""
    trim = _malloc_trim()
    if trim is not None:
        trim(0)


@functools.lru_cache(maxsize=None)
def _malloc_trim() -> Optional[Callable[[int], int]]:
    if not sys.platform.startswith("linux"):
        return None
    try:
        import ctypes

        trim = ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):  # another C library than glibc's
        return None
    trim.argtypes, trim.restype = [ctypes.c_size_t], ctypes.c_int
    return trim


# How long threads being started are waited for before work goes on with those that came.
_THREAD_START_SECONDS = 1.0


def start_shared_threads(workers: int) -> None:
    """Starts the threads of the process's pool up to ``workers`` now. Started by the first pass that
    needs them, each start waits for the interpreter's lock to pass to the new thread and back, which
    threads already running work hold by turns: a pass started beside other work then ran on a few
    threads for its first tenth of a second. Called where little else runs, the starts are quick."""
    pool = _shared_pool(workers)
    missing = workers - len(pool._threads)
    if missing <= 0:
        return
    # Each task waits until every one is running, so each takes a thread of its own: the idle threads
    # take the first ones, and a new thread starts for each of the others.
    tasks = missing + pool._idle_semaphore._value
    gathered = threading.Barrier(tasks + 1)

    def gather() -> None:
        try:
            gathered.wait(_THREAD_START_SECONDS)
        except threading.BrokenBarrierError:
            pass

    waiting = []
    try:
        for _ in range(tasks):
            waiting.append(pool.submit(gather))
        gathered.wait(_THREAD_START_SECONDS)
    except (RuntimeError, threading.BrokenBarrierError):
        # A thread the system refused, or one taken by other work meanwhile: the passes run on the
        # threads there are.
        gathered.abort()
    for task in waiting:
        if not task.cancel():  # one still queued behind other work is dropped, not waited for
            task.result()


def _length(column: Any) -> int:
    try:
        return len(column)
    except TypeError:  # a back-end's column without a length (a lazy frame): worth threads
        return PARALLEL_MIN_ROWS


# Strided columns gathered together: eight float64 values fill one cache line, so eight
# neighbouring columns of a row-major array are read from the same lines.
GATHER_BATCH = 8


def _strided_floats(column: Any) -> bool:
    return type(column) is pd.Series and column.dtype == np.float64 and not column.to_numpy(copy=False).flags.c_contiguous


class PassColumns:
    """One side's columns for a pass, each handed out once.

    A strided float column (a frame built from one 2-d array) is handed out as a contiguous series
    of the same index and name: every measure would otherwise gather it again, and every read of it
    loads every cache line of the whole array. The strided columns of a frame are gathered a batch
    at a time in one sweep over the array's rows, which loads each line once for the whole batch;
    a copy is dropped here once handed out ``uses`` times, so a pass keeps about a batch of copies.
    """

    def __init__(self, source: Any, columns: Sequence[Hashable], uses: int = 1):
        self._source = source
        self._columns = list(columns)
        self._uses = uses
        self._left: Dict[Hashable, int] = {}
        # Other sources may build a column when asked for it: only a frame's (or its columns looked up
        # already) are read ahead.
        self._batch = GATHER_BATCH if isinstance(source, (pd.DataFrame, dict)) else 1
        self._gathered: Dict[Hashable, pd.Series] = {}
        self._handed_out: set = set()
        self._lock = threading.Lock()

    def __getitem__(self, column: Hashable) -> Any:
        values = self._source[column]
        if not _strided_floats(values):
            return values
        with self._lock:
            if column not in self._gathered:
                self._gather_batch(column, values)
            self._handed_out.add(column)
            left = self._left.get(column, self._uses) - 1
            self._left[column] = left
            return self._gathered[column] if left > 0 else self._gathered.pop(column)

    def _gather_batch(self, column: Hashable, values: pd.Series) -> None:
        """The column and the next strided float columns of the pass not yet handed out."""
        batch = {column: values}
        for name in self._columns[self._columns.index(column) + 1:]:
            if len(batch) == self._batch:
                break
            if name in batch or name in self._gathered or name in self._handed_out:
                continue
            other = self._source[name]
            if _strided_floats(other) and len(other) == len(values):
                batch[name] = other
        rows = len(values)
        flat = np.empty(len(batch) * rows)
        _histogram.gather_columns([series.to_numpy(copy=False) for series in batch.values()], flat)
        for k, (name, series) in enumerate(batch.items()):
            self._gathered[name] = pd.Series(flat[k * rows:(k + 1) * rows], index=series.index, name=series.name,
                                             copy=False)
