"""Steps that only act on what an earlier step made: the statement that made it is the root cause.

A filter that drops the rows whose gaps an earlier step made (`pd.to_numeric(..., errors="coerce")`, then
`dropna`) decides nothing of its own: which rows go was written where the gaps were made. A pick of rows by a
mask made on an earlier line (`keep = X["age"] < 60`, then `fit(X[keep], y[keep])`) keeps the rows the mask
chose. Where such a step is found to be where a drift entered the data, it is told at the earlier statement.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np
import pandas as pd

from ovix_vantrel.engine.entities.scanner import AbstractDataState

# How many steps up a column's gaps are followed, looking for the statement that made them.
_GAP_STEPS = 32


def _data_parents(state: AbstractDataState) -> list[AbstractDataState]:
    return sorted((parent for parent in state.parent if isinstance(parent, AbstractDataState)),
                  key=lambda parent: (parent.line_no, sorted(parent.names)))


def _labelled(value: Any) -> bool:
    return isinstance(value, (pd.DataFrame, pd.Series)) and value.index.is_unique


def earlier_making_step(state: Any) -> Optional[AbstractDataState]:
    """The state of the earlier statement whose work `state`'s statement only acted on: the one that made
    the gaps it dropped, or the mask it picked its rows by; None where it did more than that."""
    if not isinstance(state, AbstractDataState) or not _labelled(state.value):
        return None
    return _mask_picked_by(state) or _maker_of_dropped_gaps(state)


def _mask_picked_by(state: AbstractDataState) -> Optional[AbstractDataState]:
    """The mask of an earlier line by which `state` picked rows of another parent, all of them it holds."""
    parents = _data_parents(state)
    masks = [parent for parent in parents if isinstance(parent.value, pd.Series)
             and pd.api.types.is_bool_dtype(parent.value.dtype) and parent.line_no < state.line_no]
    if len(masks) != 1:
        return None
    mask = masks[0]
    picked = np.asarray(mask.value, dtype=bool)
    if picked.all():
        return None  # a mask that keeps every row picks nothing
    for whole in parents:
        if whole is mask or not _labelled(whole.value) or len(whole.value) != len(picked):
            continue
        if whole.value.index[picked].equals(state.value.index):
            return mask
    return None


def _maker_of_dropped_gaps(state: AbstractDataState) -> Optional[AbstractDataState]:
    """Where `state` is its one parent frame less exactly the rows with gaps in some of its columns (a
    `dropna`): the state of the statement that made those gaps, followed up the columns; None where the
    gaps were there from the start or their rows cannot be told."""
    parents = [parent for parent in _data_parents(state) if isinstance(parent.value, pd.DataFrame)]
    if len(parents) != 1 or not isinstance(state.value, pd.DataFrame):
        return None
    whole, kept = parents[0], state.value
    frame = whole.value
    if not frame.index.is_unique or len(kept) >= len(frame) or not kept.index.isin(frame.index).all():
        return None
    dropped = ~np.asarray(frame.index.isin(kept.index), dtype=bool)
    gaps = frame.isna()
    # The columns whose every gap is in a dropped row, and which have some.
    columns = [column for column in gaps.columns if gaps[column].any() and not gaps[column].to_numpy()[~dropped].any()]
    if not columns or not np.array_equal(gaps[columns].any(axis=1).to_numpy(), dropped):
        return None
    rows = frame.index[dropped]
    makers: dict[int, tuple[AbstractDataState, int]] = {}
    for column in columns:
        maker = _where_gaps_were_made(whole, column, rows[gaps[column].to_numpy()[dropped]])
        if maker is not None:
            state_made, count = maker
            held = makers.get(id(state_made))
            makers[id(state_made)] = (state_made, count + (held[1] if held else 0))
    if not makers:
        return None
    maker, made = max(makers.values(), key=lambda found: found[1])
    # It explains the drop where it made most of the dropped rows' gaps.
    return maker if 2 * made >= int(dropped.sum()) else None


def _where_gaps_were_made(state: AbstractDataState, column: Any,
                          rows: pd.Index) -> Optional[tuple[AbstractDataState, int]]:
    """(The state whose statement made gaps of `column` in the rows labelled `rows`, how many it made),
    followed up through the states holding the column; None where the first state already had them."""
    current = state
    for _ in range(_GAP_STEPS):
        holding = [parent for parent in _data_parents(current)
                   if isinstance(parent.value, pd.DataFrame) and column in parent.value.columns]
        if len(holding) != 1:
            return None
        parent = holding[0].value
        if not parent.index.is_unique or not rows.isin(parent.index).all():
            return None
        had = parent.loc[rows, column]
        if isinstance(had, pd.DataFrame):
            return None  # a repeated column name
        made = int(had.notna().sum())
        if made:
            return current, made
        current = holding[0]
    return None


def where_flagged_values_were_written(state: Any, feature: Any, scan_name: str,
                                      parameters: dict) -> Optional[AbstractDataState]:
    """The state of the statement that wrote the values of `feature` an outlier test flags in `state`,
    where steps up the lineage hold those very records with those very values (a split, a sample or a
    filter picked them, none wrote them): a part can make values of a whole stand out that the whole,
    with a centre and spread of its own, does not flag. None where `state`'s own statement wrote them or
    their records cannot be told."""
    from ovix_vantrel.engine.implementations.rca.record_identity import (
        _OUTLIER_SCANS, _column_of, _flagged_mask, _same)

    if scan_name not in _OUTLIER_SCANS or not isinstance(state, AbstractDataState) \
            or not isinstance(state.value, pd.DataFrame) or not _labelled(state.value):
        return None
    column = _column_of(state, feature)
    if column is None or not pd.api.types.is_numeric_dtype(column.dtype):
        return None
    flagged = _flagged_mask(column, scan_name, parameters)
    if not flagged.any():
        return None
    rows, values = column.index[flagged], column.to_numpy(dtype=object)[flagged]
    current = state
    for _ in range(_GAP_STEPS):
        holding = [parent for parent in _data_parents(current)
                   if isinstance(parent.value, pd.DataFrame) and _column_of(parent, feature) is not None]
        if len(holding) != 1 or not _labelled(holding[0].value):
            break
        held = _column_of(holding[0], feature)
        if not rows.isin(held.index).all() or not _same(values, held.loc[rows].to_numpy(dtype=object)).all():
            break  # the values were written by the current step
        current = holding[0]
    return None if current is state else current
