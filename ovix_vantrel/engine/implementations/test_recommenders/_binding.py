"""What the recommenders share when they bind a template to scanned states."""

from __future__ import annotations

from typing import TYPE_CHECKING, Hashable, Iterable

import numpy as np
import pandas as pd

from ovix_vantrel.engine.entities.scanner import AbstractDataState, DataStateType
from ovix_vantrel.engine.entities.test_config.entity_test import _describe_state

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner import State
    from ovix_vantrel.engine.entities.test_config.entity_test import EntityTest

# Rows taken from other data keep its values in every row and column: a bounded look tells
# them from values computed anew.
_ROWS_LOOKED_AT = 1000
_COLUMNS_LOOKED_AT = 32


def describe_state(state: State) -> dict:
    """The record of a bound state in a test's metadata, keys in their fixed order; the state's
    own name leads its names, as it does for every other bound state."""
    return _describe_state(state)


def data_parents(state: State) -> list[AbstractDataState]:
    """The state's direct lineage parents that are data, in a stable order.

    A dataframe can be derived from a model or an agent (predictions, generated tables);
    such parents carry no columns to compare with, so they take no part.
    """
    parents: Iterable[State] = state.parent
    return sorted((parent for parent in parents if isinstance(parent, AbstractDataState)),
                  key=lambda parent: (parent.line_no, str(parent.state_id)))


def distinct(tests: list) -> list:
    """Drop repeated tests (same alias, version and parameters), keeping the first of each."""
    return list(dict.fromkeys(tests))


def same_data(state: State, other: State | None) -> bool:
    """Whether two states hold one object: a comparison of the two would compare data with itself."""
    return other is not None and (state is other or state.object_id == other.object_id)


def is_label_or_prediction_vector(state: AbstractDataState) -> bool:
    """Whether the state is one column of a model's labels or of its predictions (or what the
    script computed from them): class labels repeat by nature, so checks that take repeated
    values for faults do not fit them."""
    from ovix_vantrel.engine.implementations.scanner.labels import is_model_output

    if len(list(state.features)) != 1:
        return False
    # The vector the script split into a model's labels is labels too.
    if any(data.datastate_type == DataStateType.LABELS for data in (state, *state.children)
           if isinstance(data, AbstractDataState)):
        return True
    return is_model_output(state)


def _column_values(frame: pd.DataFrame, feature: Hashable, rows: int | None = None) -> pd.Series:
    column = frame[feature]
    if rows is not None:
        column = column.iloc[:rows]
    # Sparse columns (a vectoriser's matrix) are looked up as plain values.
    return pd.Series(np.asarray(column), copy=False)



# The share of a column's values that must be found in the earlier data's column of that name
# for the two to hold one quantity: a later state keeps most values (imputed, clipped, filtered),
# a transform of the column (its z-scores, its logarithm, a recoding) keeps next to none.
_SHARED_VALUES_RATIO = 0.5


def _shares_values(own: pd.DataFrame, earlier: pd.DataFrame, feature: Hashable, ratio: float) -> bool:
    values = _column_values(own, feature, _ROWS_LOOKED_AT).dropna()
    if values.empty:
        return True
    try:
        found = values.isin(_column_values(earlier, feature))
    except TypeError:  # unhashable values cannot be looked up
        return False
    return bool(found.mean() >= ratio)


def _aligned_column(child: pd.DataFrame, parent: pd.DataFrame, feature: Hashable) -> pd.Series | None:
    """The parent's column on the child's rows: by row label where both are tables of distinct
    row labels, by position where the two have as many rows; None where the rows cannot be lined up."""
    column = parent[feature]
    if not isinstance(column, pd.Series):  # a name that several columns share
        return None
    if child.index.is_unique and column.index.is_unique and child.index.isin(column.index).all():
        return column.loc[child.index]
    if len(column) == len(child):
        return column
    return None


def _changed_columns(child: AbstractDataState, parent: AbstractDataState, features: set) -> set:
    """The `features` of both whose values the child holds otherwise than the parent, on its rows.
    Only columns that kept too few of their values are asked about, so a look at the first rows
    finds their change."""
    own, earlier = child.dataframe.iloc[:_ROWS_LOOKED_AT], parent.dataframe
    changed = set()
    for feature in features & set(own.columns) & set(earlier.columns):
        before = _aligned_column(own, earlier, feature)
        after = own[feature]
        if before is None or not isinstance(after, pd.Series):
            continue
        try:
            if not np.array_equal(np.asarray(before), np.asarray(after), equal_nan=True):
                changed.add(feature)
        except TypeError:  # values that cannot be told missing (objects): compared as they are
            if not np.array_equal(np.asarray(before), np.asarray(after)):
                changed.add(feature)
    return changed


# Methods by which a fitted transformer (a scaler, a pipeline of them) gives its output.
_TRANSFORM_METHODS = frozenset({"fit_transform", "transform"})


def _calls_transformer(state: AbstractDataState) -> bool:
    from astroid import nodes

    from ovix_vantrel.engine.implementations.scanner.labels import statement_calls

    return state.node is not None and any(
        isinstance(call.func, nodes.Attribute) and call.func.attrname in _TRANSFORM_METHODS
        for call in statement_calls(state.node))


def _rescaled_columns(child: AbstractDataState, parent: AbstractDataState, changed: set) -> set:
    """The `changed` columns that a transformer's call rescaled from the parent's (each row's new value
    a strictly monotone map of its old one, as a scaler makes them): their shift from the earlier
    values is the transformer's by design, not a change of the data."""
    if not changed or not _calls_transformer(child):
        return set()
    from ovix_vantrel.engine.implementations.rca.record_identity import strictly_monotone

    own, earlier = child.dataframe.iloc[:_ROWS_LOOKED_AT], parent.dataframe
    rescaled = set()
    for feature in changed:
        before = _aligned_column(own, earlier, feature)
        if before is not None and strictly_monotone(np.asarray(own[feature]), np.asarray(before)):
            rescaled.add(feature)
    return rescaled


def edited_columns(state: AbstractDataState, ancestor: AbstractDataState, features: Iterable) -> set:
    """The columns a statement of the script changed on the way from `ancestor` to `state` while the
    data stayed one variable's (`part["temp"] = part["temp"] * 9 / 5 + 32`, `df = df.assign(...)`):
    the script's own edit of the column it keeps under its name, whose values are the ones to
    compare with the earlier ones. A column a scaler rescaled on the way is none of them, whatever
    else changed it: its values are no longer on the earlier scale."""
    features = set(features)
    way = {state, ancestor} | state.get_all_states_between(ancestor)
    edited: set = set()
    rescaled: set = set()
    for child in way:
        if not isinstance(child, AbstractDataState) or child.generated_features:
            continue
        for parent in data_parents(child):
            if parent in way and child.names & parent.names and not parent.generated_features:
                changed = _changed_columns(child, parent, features - rescaled)
                rescaled |= _rescaled_columns(child, parent, changed)
                edited |= changed
    return edited - rescaled


def comparable_features(state: AbstractDataState, ancestor: AbstractDataState, features: Iterable) -> set:
    """The `features` on which `state` may be compared with `ancestor`, of which it derives.

    A column is compared where it holds values of the ancestor's column of its name (rows taken
    from it, or a later state of it), or where the script changed it in place or rebound it under
    the same variable; never where other data holds values computed from it (z-scores, residuals
    of the predictions, positions, a detector's flags). Names made up for data without any ("col1"
    of an array) say nothing of their own, so such a column must hold the ancestor's values only,
    and data of another number of columns is never its kin."""
    features = set(features)
    if not features:
        return features
    own, earlier = state.dataframe, ancestor.dataframe
    # A column one of the two lacks is not judged here: a walk over the lineage passes it on.
    looked_at = sorted((feature for feature in features if feature in own.columns and feature in earlier.columns),
                       key=str)[:_COLUMNS_LOOKED_AT]
    if state.generated_features or ancestor.generated_features:
        if own.shape[1] != earlier.shape[1]:
            return set()
        if all(_shares_values(own, earlier, feature, 1.0) for feature in looked_at):
            return features
        return set()
    kept = {feature for feature in looked_at if _shares_values(own, earlier, feature, _SHARED_VALUES_RATIO)}
    # Columns beyond those looked at follow the verdict on them.
    if len(kept) == len(looked_at):
        return features
    return kept | edited_columns(state, ancestor, set(looked_at) - kept)


def _same_in_same_rows(own: pd.DataFrame, earlier: pd.DataFrame, feature: Hashable) -> bool:
    if len(own) != len(earlier) or not own.index.equals(earlier.index):
        return False
    column, before = own[feature], earlier[feature]
    try:
        return isinstance(column, pd.Series) and isinstance(before, pd.Series) and bool(column.equals(before))
    except TypeError:
        return False


def _shown(state: AbstractDataState) -> str:
    described = describe_state(state)
    return f"{next(iter(described['names']), 'the earlier data')} (line {described['line_no']})"


def comparison(state: AbstractDataState, ancestor: AbstractDataState, features: Iterable,
               compared_before: Iterable[tuple[AbstractDataState, list]] = ()) -> tuple[list, list[dict]]:
    """The columns of `features` a two-data test of `state` against `ancestor` compares, in order,
    and those it leaves out, each with why: a column that holds values computed from the earlier
    data's column rather than its values, one that holds the very values of the same rows, which
    no comparison can find different, and one that another test of `state` (`compared_before`, its
    earlier data with the columns compared) compares with the same values."""
    features = sorted(set(features), key=str)
    kept = comparable_features(state, ancestor, features)
    own, earlier = state.dataframe, ancestor.dataframe
    other = _shown(ancestor)
    compared, left_out = [], []
    for feature in features:
        already = next((before for before, columns in compared_before if feature in columns
                        and _same_in_same_rows(earlier, before.dataframe, feature)), None)
        if already is not None:
            left_out.append({"feature": feature,
                             "reason": f"another test compares it with {_shown(already)}, "
                                       "which holds the same values"})
        elif feature not in kept:
            left_out.append({"feature": feature,
                             "reason": f"it holds values computed from the column of {other}, not values of it"})
        elif feature in own.columns and feature in earlier.columns and _same_in_same_rows(own, earlier, feature):
            left_out.append({"feature": feature,
                             "reason": f"it holds the same values in the same rows as in {other}: "
                                       "a comparison cannot find a difference"})
        else:
            compared.append(feature)
    return compared, left_out


def bind_comparison(test: EntityTest, state: AbstractDataState, ancestor: AbstractDataState, compared: list,
                    left_out: list[dict]) -> None:
    """Bind a two-data test to the pair and the columns it compares; the columns it leaves out go
    with it, so that its reply names them."""
    test.parameters["dataset"] = state.object_id
    test.parameters["comparison_dataset"] = ancestor.object_id
    test.parameters["features"] = list(compared)
    test.metadata = {"parameters": {"dataset": describe_state(state), "comparison_dataset": describe_state(ancestor)}}
    if left_out:
        test.metadata["left_out"] = [dict(entry) for entry in left_out]


def _taken_as_is(labels: AbstractDataState, frame: AbstractDataState) -> bool:
    """Whether the labels are the frame's column of their name, row for row (`frame["target"]`, or
    rows of it), rather than values computed from a column (`(frame["f1"] > 0).astype(int)`)."""
    if not (isinstance(labels.value, pd.Series) and isinstance(frame.value, pd.DataFrame)):
        return False
    name = labels.value.name
    if name is None or name not in frame.value.columns or not labels.value.index.isin(frame.value.index).all():
        return False
    try:
        column = frame.value[name]
        if not isinstance(column, pd.Series):  # a name that several columns share
            return False
        return bool(column.loc[labels.value.index].equals(labels.value))
    except (KeyError, TypeError, ValueError):  # an index with repeats cannot be aligned row for row
        return False


def related_data(state: AbstractDataState, other: AbstractDataState) -> bool:
    """Whether two data of one lineage may be compared at all: not one object, and not a model's
    labels (or predictions) against features or weights. Labels are compared with a frame only
    where they are its column as it stands."""
    if same_data(state, other):
        return False
    labels, other_labels = is_label_or_prediction_vector(state), is_label_or_prediction_vector(other)
    if labels == other_labels:
        return True
    return _taken_as_is(state, other) if labels else _taken_as_is(other, state)


def _row_hashes(state: AbstractDataState, with_index: bool) -> pd.Series:
    frame = state.dataframe
    try:
        return pd.util.hash_pandas_object(frame, index=with_index)
    except TypeError:  # unhashable cells (lists, dicts): hashed by their text
        return pd.util.hash_pandas_object(frame.astype(str), index=with_index)


def _holds_pandas(state: AbstractDataState) -> bool:
    return isinstance(state.value, (pd.DataFrame, pd.Series))


# Rows told apart by their values alone: at least this many, nearly all distinct. A few distinct
# values repeat across unrelated data; a few dozen distinct rows of measurements do not.
_ROWS_TOLD_BY_VALUES = 20
_DISTINCT_ROWS_RATIO = 0.95


def _rows_found(rows: pd.Series, among: pd.Series) -> bool:
    return bool(rows.isin(among).all())


def rows_within(state: AbstractDataState, other: AbstractDataState | None) -> bool:
    """Whether every row of `state` is a row of `other`: a slice of it, or the whole of it again.
    Rows of pandas data are told by their index too; rows of arrays count where `state` was taken
    from `other`. Rows renumbered on their way (`pd.concat(parts, ignore_index=True)`) are known by
    their values where those tell them apart, whatever the lineage says of the two."""
    if other is None or len(state) > len(other) or len(list(state.features)) != len(list(other.features)):
        return False
    with_index = _holds_pandas(state) and _holds_pandas(other)
    try:
        if (with_index or state.is_descendent(other)) and \
                _rows_found(_row_hashes(state, with_index), _row_hashes(other, with_index)):
            return True
        rows = _row_hashes(state, False)
        if len(rows) < _ROWS_TOLD_BY_VALUES or rows.nunique() < _DISTINCT_ROWS_RATIO * len(rows):
            return False
        return _rows_found(rows, _row_hashes(other, False))
    except Exception:  # data that cannot be hashed row by row are not judged alike
        return False


def _same_rows(state: AbstractDataState, other: AbstractDataState) -> bool:
    if same_data(state, other):
        return True
    if len(state) != len(other):
        return False
    try:
        return bool(state.dataframe.equals(other.dataframe))
    except Exception:
        return False


def distinct_pairs(pairs: list[tuple[AbstractDataState, AbstractDataState]]) -> list:
    """The (data, labels) pairs without those that repeat the rows and labels of an earlier one:
    two objects made by one expression on two lines are one evaluation."""
    kept: list[tuple[AbstractDataState, AbstractDataState]] = []
    for dataset, labels in pairs:
        if not any(_same_rows(dataset, seen) and _same_rows(labels, seen_labels) for seen, seen_labels in kept):
            kept.append((dataset, labels))
    return kept


def _is_fitted_attribute(node: object) -> bool:
    """`model.coef_`, `forest.feature_importances_`: what a fit learnt, by the naming every
    estimator follows (a trailing underscore, no leading one)."""
    import astroid

    if not isinstance(node, astroid.nodes.Attribute):
        return False
    name = node.attrname
    return name.endswith("_") and not name.startswith("_")


def holds_fitted_attribute(state: AbstractDataState) -> bool:
    """Whether the state holds what a model learnt (its coefficients, its importances), as such or
    wrapped (`pd.Series(forest.feature_importances_, index=columns).sort_values()`): values of a
    model, not rows of data, so no data test means anything for them."""
    import astroid

    statement = state.node
    value = getattr(statement, "value", None)
    while value is not None:
        if _is_fitted_attribute(value):
            return True
        if not isinstance(value, astroid.nodes.Call):
            return False
        function = value.func
        if isinstance(function, astroid.nodes.Attribute) and not _is_fitted_attribute(function) \
                and not isinstance(function.expr, astroid.nodes.Name):
            value = function.expr  # a method called on what came before: `(...).sort_values()`
        elif value.args:
            value = value.args[0]  # a constructor given the values: `pd.Series(model.coef_)`
        else:
            return False
    return False


def is_two_valued_labels(state: AbstractDataState) -> bool:
    """A vector of labels or predictions with at most two values (0/1, yes/no): its values are
    classes, so no outlier, z-score or sparsity check means anything for it."""
    if not is_label_or_prediction_vector(state):
        return False
    try:
        return int(state.dataframe.iloc[:, 0].nunique(dropna=True)) <= 2
    except TypeError:
        return False


def _one_dtype_each(state: AbstractDataState) -> list | None:
    value = state.value
    if isinstance(value, pd.Series) or isinstance(value, np.ndarray):
        return [value.dtype]
    if isinstance(value, pd.DataFrame):
        return list(value.dtypes)
    return None


def is_mask(state: AbstractDataState) -> bool:
    """One column of truth values (`customers["tenure"] > 24`): a selection of rows, whose two
    values repeat by nature and are neither rare nor outlying."""
    dtypes = _one_dtype_each(state)
    return dtypes is not None and len(dtypes) == 1 and isinstance(dtypes[0], np.dtype) and dtypes[0].kind == "b"


def cannot_hold_missing(state: AbstractDataState) -> bool:
    """Whether no value of the state can be missing: whole numbers and truth values of plain numpy
    types (labels, `.astype(int)`), or one column of a model's predictions."""
    from ovix_vantrel.engine.implementations.scanner.labels import is_model_output

    dtypes = _one_dtype_each(state)
    if dtypes and all(isinstance(dtype, np.dtype) and dtype.kind in "iub" for dtype in dtypes):
        return True
    return len(list(state.features)) == 1 and is_model_output(state)


# A key that repeats for most of its values keys a long table (one row per key and measure, as
# `melt` makes): its repeats are the table's shape, not duplicated records.
_REPEATED_KEYS_RATIO = 0.5


def keys_a_long_table(state: AbstractDataState, id_features: list) -> bool:
    """Whether the identifier columns repeat for most of their values."""
    try:
        keys = state.dataframe[list(id_features)]
        counts = keys.value_counts(dropna=False)
    except (KeyError, TypeError, ValueError):  # keys that cannot be counted are not judged
        return False
    return len(counts) > 0 and float((counts > 1).mean()) > _REPEATED_KEYS_RATIO


def holds_no_rows(state: AbstractDataState) -> bool:
    """Whether the data has no rows. A lazy frame is not counted: that would run its query."""
    if state.is_lazy:
        return False
    try:
        return len(state) == 0
    except (TypeError, ValueError):  # a stream of unknown length
        return False


def holds_numbers(state: AbstractDataState, columns: list | None = None) -> bool:
    """Whether a number column (of `columns`, by default every one) holds two values at least, the
    fewest a spread or a rank is made of. A lazy frame's columns are judged by their kind alone:
    counting its values would run its query."""
    columns = list(state.numerical_features) if columns is None else columns
    if state.is_lazy or not columns:
        return bool(columns)
    return bool((state.dataframe[columns].notna().sum() >= 2).any())
