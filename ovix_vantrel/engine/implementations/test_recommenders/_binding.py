"""What the recommenders share when they bind a template to scanned states."""

from __future__ import annotations

from typing import TYPE_CHECKING, Hashable, Iterable

import numpy as np
import pandas as pd

from ovix_vantrel.engine.entities.scanner import AbstractDataState, DataStateType
from ovix_vantrel.engine.entities.test_config.entity_test import _describe_state

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner import State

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
    from ovix_vantrel.engine.implementations.scanner.scan_results import is_model_output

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


def comparable_features(state: AbstractDataState, ancestor: AbstractDataState, features: Iterable) -> set:
    """The `features` on which `state` may be compared with `ancestor`, of which it derives.

    Names that the data itself carries say the columns hold the same quantity. Names made up for
    data without any ("col1" of an array) say nothing: such a column is compared only where the
    state holds values of the ancestor's column (rows taken from it), never where it holds values
    computed from it (residuals of the predictions, positions, a detector's flags)."""
    features = set(features)
    if not features or not (state.generated_features or ancestor.generated_features):
        return features
    own, earlier = state.dataframe, ancestor.dataframe
    for feature in sorted(features, key=str)[:_COLUMNS_LOOKED_AT]:
        values = _column_values(own, feature, _ROWS_LOOKED_AT).dropna()
        if not values.isin(_column_values(earlier, feature)).all():
            return set()
    return features
