"""Whether a step up the lineage passes on the records a record test flags.

A flagged record is followed to the parent by its identity: its row label where the rows kept their
labels (splits, filters, slices, sorts, concatenations), its position where the statement kept the
order of the rows and changed their labels (`set_index`, `reset_index`, a scaler's array). Where
neither can be told (a merge, a sort renumbered in the same statement, rows of an array cut apart), the
flagged values themselves are looked up in the parent. The parent passes the record on when it holds
the same value for it, whatever its own threshold makes of that value; for outliers also when the
child's column is a strictly monotone map of the parent's (a unit change, a scaler), which keeps
which records stand out. A record written by the step (another value, or a row it made) stops the walk.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np
import pandas as pd
from pandas.api.types import is_numeric_dtype

from ovix_vantrel.engine.entities.scanner import AbstractDataState
from ovix_vantrel.engine.implementations.rca.fitted_transforms import transform_call
from ovix_vantrel.engine.utils.lineage_utils import applies_to_groups, groups_rows, reorders_rows, source_feature

# Scans whose issues are about records (outlying, missing, duplicated or malformed values): the cause
# of such an issue is the step that gave the flagged records the values they are flagged with, not
# the earliest data that shows an issue of the same name on other records.
RECORD_SCANS = frozenset({
    "z_score", "scan_outliers", "scan_missing_data", "scan_duplicate_rows", "scan_sparsity", "scan_data_issues",
    "scan_mixed_datatypes",
})
_OUTLIER_SCANS = frozenset({"z_score", "scan_outliers"})
# Scans that flag whole rows (duplicates), in issues that name no feature.
WHOLE_ROW_SCANS = frozenset({"scan_duplicate_rows", "scan_data_issues"})
# Below this share of rows that agree, a mapping of rows is taken for a guess, not for their identity.
_AGREEING_SHARE = 0.5


def _labelled(state: Any) -> bool:
    """Whether the rows of ``state`` carry labels of their own (pandas data), not mere positions."""
    return isinstance(state.value, (pd.Series, pd.DataFrame))


def _frame_of(state: Any) -> Optional[pd.DataFrame]:
    """The data of ``state`` as a frame with its own row labels; None where it cannot be read cheaply."""
    value = state.value
    if isinstance(value, pd.DataFrame):
        return value
    if isinstance(value, pd.Series):
        return value.to_frame(name=state.features[0])
    if state.is_lazy:
        return None  # a query: its records would be brought to the driver a second time, to be told
    try:
        frame = state.dataframe
    except Exception:  # a view of the data that cannot be built: its records cannot be told
        return None
    return frame if isinstance(frame, pd.DataFrame) else None


def _column_of(state: Any, feature: str) -> Optional[pd.Series]:
    """The values of ``feature`` in ``state`` with its row labels; None where they cannot be read cheaply."""
    value = state.value
    if isinstance(value, pd.Series):
        return value  # a series state's one feature
    frame = _frame_of(state)
    if frame is None or list(frame.columns).count(feature) != 1:
        return None
    return frame[feature]


def _same(first: np.ndarray, second: np.ndarray) -> np.ndarray:
    """Elementwise equality in which missing equals missing and nothing else."""
    first_missing, second_missing = pd.isna(first), pd.isna(second)
    try:
        equal = np.asarray(first == second, dtype=bool)
    except (TypeError, ValueError):  # values that do not compare elementwise (lists in cells)
        equal = np.fromiter((repr(a) == repr(b) for a, b in zip(first, second)), dtype=bool, count=len(first))
    return (equal & ~first_missing & ~second_missing) | (first_missing & second_missing)


# The most digits after the point a column of numbers is looked at for having been rounded to.
_ROUNDED_DIGITS = 6


def _digits(column: pd.Series) -> Optional[int]:
    """The fewest digits after the point that no value of a column of floats holds more of (numbers
    read back from text that kept two decimals: 2); None for other data, or where none are that few."""
    if column.dtype.kind != "f":
        return None
    values = column.to_numpy(dtype=float)
    values = values[np.isfinite(values)]
    if not values.size:
        return None
    for digits in range(_ROUNDED_DIGITS + 1):
        if np.array_equal(np.round(values, digits), values):
            return digits
    return None


def _rounded_like(child: pd.Series, parent: pd.Series) -> pd.Series:
    """The parent's column rounded to the digits the child's numbers keep, where the parent keeps more:
    numbers written out as text with a few decimals and read back are the parent's records still, not
    values the step wrote, however much of them the rounding took (scaled values near zero)."""
    digits = _digits(child)
    if digits is None or parent.dtype.kind != "f" or _digits(parent) == digits:
        return parent
    return parent.round(digits)


def _mapped(child_state: Any, child: pd.Series | pd.DataFrame, parent: pd.Series | pd.DataFrame, labelled: bool,
            agreement: Any) -> Optional[np.ndarray]:
    """The parent's position of each child row, by label or by position, whichever mapping the data
    agree with; None when the rows' identity cannot be told."""
    candidates = []
    labels = child.index
    if isinstance(labels, pd.MultiIndex) and parent.index.nlevels == 1 and applies_to_groups(child_state):
        labels = labels.get_level_values(-1)  # each group's rows handed back behind the group's key
    by_label = _label_positions(labels, parent.index) if labelled else None
    if by_label is not None:
        candidates.append(by_label)
    if len(child) == len(parent):
        candidates.append(np.arange(len(parent)))
    scored = [(agreement(positions), positions) for positions in candidates]
    agreeing = [(share, positions) for (agrees, share), positions in scored if agrees]
    if agreeing:
        # Label mapping first on a tie: rows that kept their labels are the same rows.
        return max(agreeing, key=lambda pair: pair[0])[1]
    if candidates and not reorders_rows(child_state):
        return candidates[0]  # the rows are the parent's; the step wrote other values into them
    # Rows put in another order and numbered anew: where each came from is not kept.
    return None


def _label_positions(child: pd.Index, parent: pd.Index) -> Optional[np.ndarray]:
    """The parent's position of each child row by its label; None where a child label is not the
    parent's. Where the parent repeats labels (rows repeated, pieces renumbered and put together), the
    n-th row of a label is taken for the parent's n-th row of it: copies of a row hold its values,
    whichever of them a step put first."""
    if child.nlevels != parent.nlevels:
        return None  # labels of another kind (the groups' keys put in front): not the parent's
    if parent.is_unique:
        return parent.get_indexer(child) if bool(child.isin(parent).all()) else None

    def numbered(index: pd.Index) -> pd.MultiIndex:
        labels = pd.Series(index.to_flat_index())
        return pd.MultiIndex.from_arrays([labels.to_numpy(), labels.groupby(labels, dropna=False, sort=False)
                                          .cumcount().to_numpy()])

    try:
        positions = numbered(parent).get_indexer(numbered(child))
    except TypeError:  # labels that cannot be grouped: their rows are not told by them
        return None
    return None if bool((positions < 0).any()) else positions


def strictly_monotone(child: np.ndarray, parent: np.ndarray) -> bool:
    """Whether ``child`` is a strictly monotone function of ``parent`` on the rows both hold numbers for."""
    try:
        child, parent = np.asarray(child, dtype=np.float64), np.asarray(parent, dtype=np.float64)
    except (TypeError, ValueError):
        return False
    kept = np.isfinite(child) & np.isfinite(parent)
    child, parent = child[kept], parent[kept]
    if len(child) < 2:
        return False
    order = np.argsort(parent, kind="stable")
    parent_steps, child_steps = np.diff(parent[order]), np.diff(child[order])
    ties = parent_steps == 0
    if np.any(child_steps[ties] != 0):
        return False  # one value of the parent made into two
    rising = child_steps[~ties]
    return bool(rising.size) and (bool(np.all(rising > 0)) or bool(np.all(rising < 0)))


def _flagged_mask(column: pd.Series, scan_name: str, parameters: dict) -> np.ndarray:
    """The rows a record scan flags in ``column``. For scans whose findings are shares rather than
    rows every record counts: the issue is then carried only where the parent holds the whole column
    as it is here."""
    from ovix_vantrel.engine.implementations.ovix_tests.python.univariate import outlier_mask

    if scan_name in _OUTLIER_SCANS and is_numeric_dtype(column.dtype):
        threshold = parameters.get("threshold")
        return np.asarray(outlier_mask(column, 3.0 if threshold is None else float(threshold)), dtype=bool)
    if scan_name == "scan_missing_data":
        return np.asarray(column.isna(), dtype=bool)
    return np.ones(len(column), dtype=bool)


def _values_held(flagged: np.ndarray, parent: np.ndarray) -> bool:
    """Without the rows' identity: whether the parent holds each flagged value, and as many missing
    values as are flagged."""
    flagged_missing, parent_missing = pd.isna(flagged), pd.isna(parent)
    if flagged_missing.sum() > parent_missing.sum():
        return False
    try:
        held = set(parent[~parent_missing].tolist())
        return all(value in held for value in flagged[~flagged_missing].tolist())
    except TypeError:  # unhashable values (lists, dicts): compared by their text
        held = set(map(repr, parent[~parent_missing].tolist()))
        return all(repr(value) in held for value in flagged[~flagged_missing].tolist())


def carries_column_records(child: Any, parent: Any, feature: str, scan_name: str, parameters: dict) -> bool:
    """Whether ``parent`` holds every record ``child`` flags in ``feature`` as the child holds it, so
    that the issue came down to ``child`` from it. Records that cannot be told keep the walk going."""
    return follow_column_records(child, parent, feature, scan_name, parameters)[0]


def follow_column_records(child: Any, parent: Any, feature: str, scan_name: str, parameters: dict,
                          flagged: Optional[np.ndarray] = None) -> tuple[bool, Optional[np.ndarray]]:
    """`carries_column_records`, and the parent's records that the child's flagged records are (a
    mask over the parent's rows; None where their identity cannot be told). ``flagged``: the child's
    records to follow, as a mask over its rows, where they are known from further down the walk; the
    child's own flagged records otherwise. A part cut from the tested data (a group's piece, a split)
    has a centre and spread of its own: the records followed are those the tested data flags, not those
    that stand out in each part."""
    child_column = _column_of(child, feature)
    parent_column = _column_of(parent, source_feature(child, parent, feature))
    if child_column is None or parent_column is None:
        return True, None
    if flagged is None or len(flagged) != len(child_column):
        flagged = _flagged_mask(child_column, scan_name, parameters)
    if not flagged.any():
        return True, None
    child_values = child_column.to_numpy(dtype=object)
    parent_values = _rounded_like(child_column, parent_column).to_numpy(dtype=object)
    # A rescaled column keeps which records stand out only where it holds all of them: rescaled
    # values of some rows picked out (a table of corrections) stand out by what was written.
    rescaled_kept = scan_name in _OUTLIER_SCANS and is_numeric_dtype(child_column.dtype) \
        and is_numeric_dtype(parent_column.dtype) and len(child_column) >= len(parent_column)

    def agreement(positions: np.ndarray, values: Optional[np.ndarray] = None) -> tuple[bool, float]:
        values = child_values if values is None else values
        held = parent_values[positions]
        # Rows missing on both sides tell no row from another: a column left mostly empty agrees
        # with any order of its rows.
        told = ~(pd.isna(values) & pd.isna(held))
        share = float(_same(values[told], held[told]).mean()) if told.any() else 1.0
        return share >= _AGREEING_SHARE or (rescaled_kept and strictly_monotone(values, held)), share

    labelled = _labelled(child) and _labelled(parent)
    positions = _mapped(child, child_column, parent_column, labelled, agreement)
    if positions is None:
        parts = _made_of_parts(child)
        rows = None
        by_label = _held_part(child_column, parent_column) if labelled and parts else None
        if by_label is not None and agreement(by_label[1], child_values[by_label[0]])[0]:
            rows, positions = by_label
        else:
            # Labels numbered anew (a concatenation or merge that renumbers, rows sorted and
            # renumbered in one statement, a file read back): rows told by the rest of their values.
            keyed = _keyed_rows(child, parent, {feature, parent_column.name}, parts)
            if keyed is not None:
                rows, positions = keyed
            elif by_label is not None:
                rows = by_label[0]  # the part's rows, whose places in it are not told
        if rows is not None and not parts and bool((flagged & ~rows).any()):
            rows, positions = None, None  # flagged records the parent has no row of: told by values alone
        if rows is not None:
            # Each flagged record of a concatenation is followed into the part that holds it.
            if not flagged[rows].any():
                return False, None  # the records flagged came from the other parts
            child_values, flagged = child_values[rows], flagged[rows]
    if positions is None:
        return _values_held(child_values[flagged], parent_values), None
    held = parent_values[positions]
    same = _same(child_values[flagged], held[flagged])
    followed = np.zeros(len(parent_values), dtype=bool)
    followed[positions[flagged]] = True
    if same.all():
        return True, followed
    if not rescaled_kept:
        return False, None
    # Records whose values the step rescaled with all the others still stand out as they did, where
    # they stood out before it on the same rows; a value the parent did not hold (a filled gap) was
    # written here. A piece whose every row an edit rescaled (a group's) keeps its own outliers, not
    # the records the edit made stand out among the others.
    changed = positions[flagged][~same]
    parent_flags = _flagged_mask(parent_column, scan_name, parameters)
    kept = bool(parent_flags[changed].all())
    if not kept and transform_call(child) is not None and len(child_column) == len(parent_column):
        # Records followed from a part below (a split's rows) may stand out there alone: a fitted
        # transform maps every row it is given alike, so where the whole column flags here what it
        # flags in the parent, the transform kept them.
        own = _flagged_mask(child_column, scan_name, parameters)
        kept = bool(own[flagged].any()) and np.array_equal(own, parent_flags[positions])
    rescaled = bool(np.all(same | ~pd.isna(held[flagged]))) and strictly_monotone(child_values, held) and kept
    return rescaled, followed if rescaled else None


def picked_rows(part: Any, whole: Any, feature: str) -> Optional[np.ndarray]:
    """The mask of the rows of ``whole`` that the rows of ``part`` are, by their labels (the n-th copy of a
    repeated label for its n-th copy in the part: copies hold one row's values), where each holds the
    part's value of ``feature``; None where a row of the part is not one of the whole's, or holds another
    value there."""
    part_column, whole_column = _column_of(part, feature), _column_of(whole, source_feature(part, whole, feature))
    if part_column is None or whole_column is None or not (_labelled(part) and _labelled(whole)):
        return None
    positions = _label_positions(part_column.index, whole_column.index)
    if positions is None or not bool(_same(_compared_values(part_column),
                                           _compared_values(whole_column)[positions]).all()):
        return None
    picked = np.zeros(len(whole_column), dtype=bool)
    picked[positions] = True
    return picked


def follow_rows(child: Any, parent: Any, feature: str,
                rows: np.ndarray) -> Optional[tuple[np.ndarray, np.ndarray, bool]]:
    """``rows`` (a mask over the child's rows) followed to ``parent`` by their identity, as records are:
    the mask of the parent's rows they are, of those whose values came from there (the rows the step
    left as they were, or every row where it mapped every value alike: a unit change, a scaler); of
    each child row, whether the step gave it another value of ``feature`` than the parent's row holds
    (numbers read back from text rounded alike); and whether the step wrote every row, its values a
    strictly monotone map of the parent's. None where the rows' identity cannot be told."""
    child_column = _column_of(child, feature)
    parent_column = _column_of(parent, source_feature(child, parent, feature))
    if child_column is None or parent_column is None or len(rows) != len(child_column):
        return None
    child_values = _compared_values(child_column)
    parent_values = _compared_values(_rounded_like(child_column, parent_column))

    def agreement(positions: np.ndarray) -> tuple[bool, float]:
        held = parent_values[positions]
        told = ~(pd.isna(child_values) & pd.isna(held))
        share = float(_same(child_values[told], held[told]).mean()) if told.any() else 1.0
        return share >= _AGREEING_SHARE, share

    if child_column.index.equals(parent_column.index):
        positions = np.arange(len(child_column))  # the same rows in the same order, by label and by place
    else:
        positions = _mapped(child, child_column, parent_column, _labelled(child) and _labelled(parent), agreement)
    if positions is None:
        return None
    held = parent_values[positions]
    changed = ~_same(child_values, held)
    monotone = bool(changed.all()) and strictly_monotone(child_values, held)
    followed = np.zeros(len(parent_values), dtype=bool)
    followed[positions[rows if monotone else rows & ~changed]] = True
    return followed, changed, monotone


def _compared_values(column: pd.Series) -> np.ndarray:
    # Numbers compared as numbers: a column of a million rows is not boxed into objects at every step.
    if is_numeric_dtype(column.dtype) and not pd.api.types.is_bool_dtype(column.dtype):
        return column.to_numpy(dtype=np.float64, na_value=np.nan)
    return column.to_numpy(dtype=object)


def _keyed_rows(child: Any, parent: Any, followed: set, parts: bool) -> Optional[tuple[np.ndarray, np.ndarray]]:
    """Where neither labels nor positions tell the rows apart (a concatenation or a merge numbered
    anew, rows sorted and renumbered in one statement, a file read back): the rows of ``child`` whose
    other values (the columns both hold besides the ``followed`` ones, where the step left them as
    they were) are those of one row of ``parent`` alone, with their positions in the parent: copies of
    a row the step repeated are found in the one row they copy. Of a child made of several parts, the
    rows of this part that no other row of the child is like; of any other, None unless most of its
    rows are found."""
    child_frame, parent_frame = _frame_of(child), _frame_of(parent)
    if child_frame is None or parent_frame is None or child_frame.columns.has_duplicates \
            or parent_frame.columns.has_duplicates:
        return None
    parent_columns = set(parent_frame.columns)
    try:
        # Columns the step rewrote (a scaler's) tell no row: a part's rows are all in the data made
        # of it, and the rows of other data all in the data they came from.
        smaller, larger = (parent_frame, child_frame) if parts else (child_frame, parent_frame)
        shared = [column for column in child_frame.columns if column in parent_columns and column not in followed
                  and bool(smaller[column].isin(larger[column]).all())]
        if not shared:
            return None
        child_keys, parent_keys = _row_keys(child_frame[shared]), _row_keys(parent_frame[shared])
    except TypeError:  # unhashable cells: rows that cannot be compared are not followed
        return None
    parent_unique = ~pd.Series(parent_keys).duplicated(keep=False).to_numpy()
    where = pd.Series(np.flatnonzero(parent_unique), index=parent_keys[parent_unique])
    positions = where.reindex(child_keys).to_numpy()
    rows = ~np.isnan(positions)
    if parts:
        # A row of another part may share this one's values: only values no other row holds tell it.
        rows &= ~pd.Series(child_keys).duplicated(keep=False).to_numpy()
    if not rows.any() or (not parts and rows.mean() < _AGREEING_SHARE):
        return None
    return rows, positions[rows].astype(np.int64)


def _row_keys(frame: pd.DataFrame) -> np.ndarray:
    return pd.util.hash_pandas_object(frame, index=False).to_numpy()


def carries_duplicate_rows(child: Any, parent: Any) -> bool:
    """Whether ``parent`` already held the rows ``child`` repeats: for each repeated row of the
    child, the parent holds at least as many rows like it, in the columns both hold (a column
    added to every row keeps the repeats it is added to). Rows are counted rather than followed:
    repeated rows share their values, and often their labels, so where each copy came from cannot
    be told apart, while a step that repeated rows (a concatenation of the same rows, a merge on a
    key that is not unique) leaves more copies than its data held, in whatever order it puts them.
    Rows that kept their labels are followed by them. Of a child made of several parts, the parts
    together hold the copies."""
    child_frame, parent_frame = _frame_of(child), _frame_of(parent)
    if child_frame is None or parent_frame is None or child_frame.columns.has_duplicates \
            or parent_frame.columns.has_duplicates:
        return True  # rows whose columns cannot be told apart are not followed
    parent_columns = set(parent_frame.columns)
    try:
        # Columns the step rewrote (a scaler's) keep which rows are copies of each other, but not
        # their values: rows are compared on the columns whose values the parent holds.
        shared = [column for column in child_frame.columns if column in parent_columns
                  and bool(child_frame[column].isin(parent_frame[column]).all())]
    except TypeError:  # unhashable cells: rows that cannot be compared are not followed
        return True
    if not shared:
        return True
    try:
        child_keys = _row_keys(child_frame[shared])
        # Where the parent holds every column, the whole rows are the shared ones, hashed already.
        whole_keys = child_keys if len(shared) == len(child_frame.columns) else _row_keys(child_frame)
        repeated = pd.Series(whole_keys).duplicated(keep=False).to_numpy()
        if not repeated.any():
            return True
        parent_keys = _row_keys(parent_frame[shared])
    except TypeError:  # unhashable cells: rows that cannot be compared are not followed
        return True
    sources = _labelled_sources(child_frame, parent_frame, child_keys, parent_keys) \
        if _labelled(child) and _labelled(parent) else None
    if sources is not None:
        # Rows that kept their labels are followed one by one: a copy is a distinct row of the
        # parent that the parent repeats too, not a row looked up twice (a join to a small table).
        sources = sources[repeated]
        parent_repeats = pd.Series(parent_keys).duplicated(keep=False).to_numpy()
        return len(set(sources.tolist())) == len(sources) and bool(parent_repeats[sources].all())
    child_counts = pd.Series(child_keys[repeated]).value_counts()
    parent_counts = pd.Series(parent_keys).value_counts()
    held = child_counts.index.isin(parent_counts.index)
    parts = _made_of_parts(child)
    if not held.any() or not (held.all() or parts):
        return False  # rows the step wrote: the parent holds none like them, or the child is its alone
    counts = child_counts[held]
    if parts:
        # Copies a split sent apart and a concatenation put back are the parts' together.
        parent_counts = _counts_in_parts(child, shared, counts.index)
    return bool((counts.to_numpy() <= parent_counts.reindex(counts.index, fill_value=0).to_numpy()).all())


def _counts_in_parts(child: Any, shared: list, keys: pd.Index) -> pd.Series:
    """How many rows like each of ``keys`` (hashes of the ``shared`` columns) the data ``child``
    was made of hold together."""
    total = pd.Series(0, index=keys)
    for part in child.parent:
        frame = _frame_of(part) if isinstance(part, AbstractDataState) else None
        if frame is None or frame.columns.has_duplicates or not all(column in frame.columns for column in shared):
            continue
        total = total.add(pd.Series(_row_keys(frame[shared])).value_counts().reindex(keys, fill_value=0))
    return total


def _labelled_sources(child: pd.DataFrame, parent: pd.DataFrame, child_keys: np.ndarray,
                      parent_keys: np.ndarray) -> Optional[np.ndarray]:
    """The parent's position of each child row where the rows kept their labels, which the rows'
    values agree with; None otherwise."""
    if not parent.index.is_unique or not bool(child.index.isin(parent.index).all()):
        return None
    positions = parent.index.get_indexer(child.index)
    return positions if float((child_keys == parent_keys[positions]).mean()) >= _AGREEING_SHARE else None


def _made_of_parts(state: Any) -> bool:
    """Whether ``state`` was made of several recorded data (a concatenation of parts, a join)."""
    return sum(1 for parent in state.parent if isinstance(parent, AbstractDataState)) > 1


def _held_part(child: pd.Series, parent: pd.Series) -> Optional[tuple[np.ndarray, np.ndarray]]:
    """The rows of ``child`` whose labels ``parent`` holds, and their positions in the parent: a
    part that a concatenation put beside others keeps its rows' labels. None where it holds none."""
    if not parent.index.is_unique:
        return None
    rows = np.asarray(child.index.isin(parent.index), dtype=bool)
    if not rows.any():
        return None
    return rows, parent.index.get_indexer(child.index[rows])


def carries_records(child: Any, parent: Any, feature: str, scan_name: str, parameters: dict) -> bool:
    """Whether the records a record scan flags in ``feature`` of ``child`` came down to it from ``parent``."""
    return follow_records(child, parent, feature, scan_name, parameters)[0]


def follow_records(child: Any, parent: Any, feature: str, scan_name: str, parameters: dict,
                   flagged: Optional[np.ndarray] = None) -> tuple[bool, Optional[np.ndarray]]:
    """`carries_records`, and the parent's records the followed ones are, as `follow_column_records`
    gives them; ``flagged`` the child's records to follow, where known."""
    if scan_name not in RECORD_SCANS:
        return True, None
    if groups_rows(child) and not _rows_handed_back(child, parent):
        # The child's records are groups of the parent's: the issue is carried where the parent
        # shows it in the column the groups are computed from.
        return True, None
    if scan_name in WHOLE_ROW_SCANS and not carries_duplicate_rows(child, parent):
        return False, None
    if scan_name == "scan_duplicate_rows":
        return True, None
    return follow_column_records(child, parent, feature, scan_name, parameters, flagged)


def _rows_handed_back(child: Any, parent: Any) -> bool:
    """Whether a grouping statement gave the parent's rows back rather than one row per group: a
    helper applied to each group returns the group's rows (`groupby(key, group_keys=False).apply(fix)`
    keeps their labels; with the keys put in front they are the last level of the labels)."""
    if not applies_to_groups(child):
        return False
    child_frame, parent_frame = _frame_of(child), _frame_of(parent)
    if child_frame is None or parent_frame is None or len(child_frame) * 2 <= len(parent_frame):
        return False
    labels = child_frame.index
    if isinstance(labels, pd.MultiIndex):
        labels = labels.get_level_values(-1)
    return bool(labels.isin(parent_frame.index).all())


def _labels_column(labels: Any) -> Optional[pd.Series]:
    columns = list(labels.columns or labels.state.features)
    return _column_of(labels.state, columns[0]) if len(columns) == 1 else None


def _copies_agree(column: pd.Series) -> bool:
    """Whether the rows of ``column`` that share a label hold one value: copies of a row repeated."""
    try:
        values = pd.DataFrame({"label": column.index.to_flat_index(), "value": column.to_numpy()})
        return bool((values.groupby("label", dropna=False)["value"].nunique(dropna=False) <= 1).all())
    except TypeError:  # labels or values that cannot be grouped
        return False


def holds_the_labels(child: Any, parent: Any) -> bool:
    """Whether the labels ``parent`` (of a step up a model test's lineage) hold the values of the
    labels ``child`` for the child's rows: a label written at the child's step (flipped after a split)
    is not passed on to the labels it was written over. Labels whose rows cannot be told keep the walk going."""
    if child is None or parent is None or child.state is parent.state:
        return True
    child_column, parent_column = _labels_column(child), _labels_column(parent)
    if child_column is None or parent_column is None:
        return True
    positions = _label_positions(child_column.index, parent_column.index)
    if positions is not None and not parent_column.index.is_unique and not _copies_agree(parent_column):
        positions = None  # rows numbered alike that are no copies of each other: not told by their labels
    if positions is not None:
        held = parent_column.iloc[positions]
    elif len(parent_column) == len(child_column):
        held = parent_column
    else:
        return True
    return bool(_same(child_column.to_numpy(dtype=object), held.to_numpy(dtype=object)).all())


def rows_held_by_label(child: Any, parent: Any, features: set) -> Optional[tuple[np.ndarray, np.ndarray]]:
    """Of each row of ``child``: whether ``parent`` holds a row of its label, and whether it holds it
    with the child's values in every one of ``features`` (missing equals missing). None where the rows
    cannot be told by their labels (data without labels, labels repeated, a feature not held)."""
    if not (_labelled(child) and _labelled(parent)):
        return None
    child_frame, parent_frame = _frame_of(child), _frame_of(parent)
    if child_frame is None or parent_frame is None or not parent_frame.index.is_unique \
            or child_frame.index.nlevels != parent_frame.index.nlevels:
        return None
    held = np.asarray(child_frame.index.isin(parent_frame.index), dtype=bool)
    same = held.copy()
    positions = parent_frame.index.get_indexer(child_frame.index[held])
    for feature in features:
        child_column, parent_column = _column_of(child, feature), _column_of(parent, source_feature(child, parent,
                                                                                                    feature))
        if child_column is None or parent_column is None:
            return None
        same[held] &= _same(child_column.to_numpy(dtype=object)[held],
                            parent_column.to_numpy(dtype=object)[positions])
    return held, same
