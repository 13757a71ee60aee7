"""A dataset's own frame gathered from the caller's rows, column by column on every core.

pandas stacks frames by copying each block and then merging the blocks of one type into one (a
second copy, on one core). Here each column's rows are written once, straight into the block its
type shares with the other columns of that type, so the frame is born consolidated; the copies of
numeric columns run on threads (numpy releases the interpreter lock while it moves plain values).
"""

from __future__ import annotations

import functools
import logging
from typing import Any, Callable, Dict, List, Optional, Sequence

import numpy as np
import pandas as pd

# The pseudo-public block constructor pandas offers to libraries that hand it ready-made blocks.
from pandas.core.internals import BlockManager
from pandas.core.internals.api import make_block

from ovix_vantrel._native import value_types as _value_types
from ovix_vantrel.core.datasets.utils import share_text_scan
from ovix_vantrel.core.measures.columns import PARALLEL_MIN_ROWS, available_cores, on_threads

logger = logging.getLogger(__name__)

# Types held in two-dimensional blocks of plain values; every other type is a column of its own.
_BLOCK_KINDS = frozenset("biufcOMm")


def _column_parts(parts: Sequence[pd.DataFrame], label: Any) -> Optional[List[pd.Series]]:
    columns = [part[label] for part in parts]
    if any(not isinstance(column, pd.Series) for column in columns):
        return None  # a label naming several columns
    dtype = columns[0].dtype
    if any(column.dtype != dtype for column in columns[1:]):
        return None
    return columns


def _as_bytes(values: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(values).reshape(-1).view(np.uint8)


def gathered_frame(
    parts: Sequence[pd.DataFrame],
    columns: Sequence[Any],
    order: Optional[np.ndarray] = None,
    apart: Sequence[Any] = (),
) -> Optional[pd.DataFrame]:
    """The rows of ``parts`` one after another, numbered from 0, or with ``order`` the rows of the single
    part at those positions under their own labels (as ``take`` gives them), with ``columns`` in that
    order, in one copy of their values that nothing else holds; every column keeps its type.

    The columns ``apart`` get blocks of their own, so that taking them out of the frame later leaves
    the other columns' blocks whole (see ``frame_without``).

    None where the parts do not share each column's type (stacked, such a column takes a common type,
    which pandas' own concatenation decides) or a label names more than one column.
    """
    if not parts or (order is not None and len(parts) != 1):
        raise ValueError("rows are gathered by position from one frame only")
    first = parts[0]
    positions = first.columns.get_indexer_for(list(columns))
    if len(positions) != len(columns) or (positions < 0).any():
        return None
    by_label = []
    for label in columns:
        column_parts = _column_parts(parts, label)
        if column_parts is None:
            return None
        by_label.append(column_parts)
    if order is not None:
        order = np.ascontiguousarray(order, dtype=np.int64)
        # Checked here so that the copies may skip numpy's own bounds checks.
        if len(order) and (order.min() < 0 or order.max() >= len(first)):
            raise IndexError("row positions out of range")
        rows = len(order)
    else:
        rows = sum(len(part) for part in parts)

    # One block per plain type, its rows the columns of that type in frame order.
    groups: Dict[np.dtype, List[int]] = {}
    set_apart = set(apart)
    for position, (label, column_parts) in enumerate(zip(columns, by_label)):
        dtype = column_parts[0].dtype
        if label in set_apart:
            continue  # copied on its own, into a block of its own
        if isinstance(dtype, np.dtype) and dtype.kind in _BLOCK_KINDS:
            groups.setdefault(dtype, []).append(position)
    # Plain values are left unwritten until their copy; a block of objects is filled with None when
    # made, so it is made by the job that copies into it, beside the copies of the other types.
    blocks = {dtype: np.empty((len(members), rows), dtype=dtype) for dtype, members in groups.items() if dtype != object}
    targets: Dict[int, np.ndarray] = {}
    for dtype, block in blocks.items():
        for row, position in enumerate(groups[dtype]):
            targets[position] = block[row]
    text_positions = groups.get(np.dtype(object), [])

    def copy_column(position: int) -> Any:
        sources = by_label[position]
        target = targets.get(position)
        if target is None:
            arrays = [source.array for source in sources]
            if order is not None:
                return arrays[0].take(order)
            if len(arrays) == 1:
                return arrays[0].copy()
            return type(arrays[0])._concat_same_type(arrays)
        values = [source.to_numpy(copy=False) for source in sources]
        if order is not None:
            np.take(values[0], order, out=target, mode="clip")
        elif len(values) == 1:
            np.copyto(target, values[0])
        else:
            np.concatenate(values, out=target)
        return None

    def copy_objects() -> np.ndarray:
        # References are counted with the interpreter lock held, so the columns go in one native call
        # that counts them on every core rather than one column per thread. The block starts with empty
        # cells: numpy.empty would first write None into each of them, one at a time, with the lock held.
        block = empty_objects((len(text_positions), rows))
        sources = [[np.ascontiguousarray(source.to_numpy(copy=False)) for source in by_label[p]] for p in text_positions]
        if order is None:
            _value_types.copy_object_columns(sources, list(block))
        else:
            for row, column in enumerate(sources):
                _value_types.gather_objects(column[0], order, block[row])
        return block

    def copy_plain_blocks() -> None:
        # One native call for every stacked column of plain values: it copies on every core without
        # the interpreter lock, so the block of objects is filled meanwhile.
        sources = [[_as_bytes(source.to_numpy(copy=False)) for source in by_label[p]] for p in stacked_plain]
        _value_types.copy_byte_columns(sources, [_as_bytes(targets[p]) for p in stacked_plain])

    # Gathered rows go through `copy_column`'s take; stacked ones are copied whole.
    stacked_plain = list(targets) if order is None else []
    copied_elsewhere = set(text_positions).union(stacked_plain)
    plain = [position for position in range(len(columns)) if position not in copied_elsewhere]
    jobs: List[Callable[[], Any]] = [copy_plain_blocks] if stacked_plain else []
    jobs += [copy_objects] if text_positions else []
    jobs += [functools.partial(copy_column, position) for position in plain]
    workers = available_cores() if rows >= PARALLEL_MIN_ROWS else 1
    copied = on_threads(lambda job: job(), jobs, workers)
    if stacked_plain:
        copied.pop(0)
    if text_positions:
        blocks[np.dtype(object)] = copied.pop(0)
        for row, position in enumerate(text_positions):
            sources = [source.to_numpy(copy=False) for source in by_label[position]]
            share_text_scan(blocks[np.dtype(object)][row], sources)
    copied_by_position = dict(zip(plain, copied))

    new_blocks = [make_block(values, placement=groups[dtype], ndim=2) for dtype, values in blocks.items()]
    new_blocks += [
        make_block(values, placement=[position], ndim=2)
        for position, values in copied_by_position.items()
        if values is not None
    ]
    axes = [first.columns.take(positions), pd.RangeIndex(rows) if order is None else first.index.take(order)]
    manager = BlockManager(tuple(new_blocks), axes)
    logger.debug("gathered %d rows of %d columns into %d blocks", rows, len(columns), len(new_blocks))
    return pd.DataFrame._from_mgr(manager, axes=manager.axes)


def empty_objects(shape: Sequence[int]) -> np.ndarray:
    """A new array of objects of ``shape`` whose cells hold nothing yet (read as None), for a copy that
    fills every cell: its memory is mapped as the copy writes it, on the copy's threads."""
    return np.ndarray(tuple(shape), dtype=object, buffer=_value_types.ObjectCells(int(np.prod(shape, dtype=np.int64))))


def frame_without(frame: pd.DataFrame, labels: Sequence[Any]) -> pd.DataFrame:
    """``frame`` without the columns ``labels``, the other columns' values shared, not copied.

    pandas deletes a column by cutting every block into views of its runs of remaining columns; the
    next join or consolidation of that frame then copies all of them back together, the whole frame
    over again. Here only a block that held a deleted column is cut; every other block is kept whole,
    so a frame whose deleted columns had blocks of their own stays consolidated.
    """
    columns = frame.columns
    dropped = np.asarray(columns.isin(list(labels)), dtype=bool) if len(columns) else np.zeros(0, dtype=bool)
    if not columns.is_unique or not dropped.any():
        kept = frame.copy(deep=False)
        for label in labels:
            if label in kept.columns:
                del kept[label]
        return kept
    new_positions = np.cumsum(~dropped) - 1
    blocks = []
    for block in frame._mgr.blocks:
        locations = block.mgr_locs.as_array
        kept_rows = np.flatnonzero(~dropped[locations])
        if len(kept_rows) == len(locations):
            blocks.append(make_block(block.values, placement=new_positions[locations], ndim=2))
            continue
        # The block's remaining rows, in runs of consecutive rows: each run a view of the block.
        for run in np.split(kept_rows, np.flatnonzero(np.diff(kept_rows) != 1) + 1):
            if len(run):
                start, stop = int(run[0]), int(run[-1]) + 1
                blocks.append(make_block(block.values[start:stop], placement=new_positions[locations[start:stop]],
                                         ndim=2))
    axes = [columns[~dropped], frame.index]
    manager = BlockManager(tuple(blocks), axes)
    return pd.DataFrame._from_mgr(manager, axes=manager.axes).__finalize__(frame)
