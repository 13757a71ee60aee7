"""Categorical comparisons of a scanned table with each parent sharing a categorical column."""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING

import pandas as pd
from pandas.api.types import is_bool_dtype, is_numeric_dtype

from ovix_vantrel.core.utils import FEW_CLASS_LABELS
from ovix_vantrel.engine.entities.scanner import AbstractDataState
from ovix_vantrel.engine.entities.test_config import Category
from ovix_vantrel.engine.implementations.test_recommenders._binding import (
    bind_comparison,
    comparison,
    data_parents,
    related_data,
)
from ovix_vantrel.engine.implementations.test_recommenders._column_kinds import holds_classes
from ovix_vantrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner import State
    from ovix_vantrel.engine.entities.test_config.entity_test import EntityTest


def _are_classes(column: pd.Series) -> bool:
    """Whether a column's values can be classes: text, truth values, a pandas category, or whole numbers
    of few distinct values (codes). A float column of few distinct values (a grade in halves, a rounded
    price) is a measure, and so are many whole numbers (ages, hours, amounts): a part of their rows lacks
    some of their values whatever happened to the data."""
    if not isinstance(column, pd.Series) or not holds_classes(column):
        return holds_classes(column)
    if isinstance(column.dtype, pd.CategoricalDtype) or is_bool_dtype(column.dtype) \
            or not is_numeric_dtype(column.dtype):
        return True
    try:
        return int(column.nunique(dropna=True)) <= FEW_CLASS_LABELS
    except TypeError:  # unhashable entries cannot be counted apart
        return False


def _class_columns(state: AbstractDataState, parent: AbstractDataState) -> set:
    """The columns both hold as classes. A column that reads as categorical in either is one: a part of
    few rows (a holdout) holds a column's categories at a higher share of its rows than the whole does."""
    own, earlier = state.dataframe, parent.dataframe
    either = (set(state.categorical_features) | set(parent.categorical_features)) \
        & set(own.columns) & set(earlier.columns)
    return {feature for feature in either if _are_classes(own[feature]) and _are_classes(earlier[feature])}


class CategoricalDataTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState

    def recommend(self, state: AbstractDataState,
                  target_state: State | list[State] | None = None) -> list[EntityTest]:
        tests = []
        for template in self.test_pool_config.lookup_dict[Category.CATEGORICAL_DATA]:
            for parent in data_parents(state):
                if not related_data(state, parent):
                    continue
                shared = _class_columns(state, parent)
                # Only the columns that hold one quantity in both: a recoded column of the earlier
                # data would lack every category of the derived one.
                compared, left_out = comparison(state, parent, shared)
                if not compared:
                    continue
                test = copy.deepcopy(template)
                if "dataset" in test.parameters:
                    bind_comparison(test, state, parent, compared, left_out)
                tests.append(test)
        return tests
