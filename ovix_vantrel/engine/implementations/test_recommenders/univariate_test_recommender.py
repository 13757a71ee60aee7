"""Single-column tests for a scanned table with at least one numeric column."""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING

from pandas.api.types import is_numeric_dtype

from ovix_vantrel.engine.entities.scanner import AbstractDataState
from ovix_vantrel.engine.entities.test_config import Category
from ovix_vantrel.engine.implementations.test_recommenders._binding import (
    distinct,
    holds_fitted_attribute,
    holds_no_rows,
    holds_numbers,
    is_mask,
    is_two_valued_labels,
)
from ovix_vantrel.engine.implementations.test_recommenders._column_kinds import (
    is_category_array,
    is_indicator,
    is_position_array,
)
from ovix_vantrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner import State
    from ovix_vantrel.engine.entities.test_config.entity_test import EntityTest
    from ovix_vantrel.engine.test_pool.config_test_pool import ConfigTestPool


def _has_numeric_feature(state: AbstractDataState) -> bool:
    if holds_no_rows(state):
        return False
    frame = state.dataframe
    # Every feature is probed, so a feature the frame lacks fails here as it would anywhere. A 0/1
    # column holds classes, which no z-score judges.
    numeric = [feature for feature in state.features
               if is_numeric_dtype(frame[feature]) and not is_indicator(frame[feature])]
    return holds_numbers(state, numeric)


def _single_dataset_templates(test_pool_config: ConfigTestPool) -> list[EntityTest]:
    return [template for template in test_pool_config.lookup_dict[Category.UNIVARIATE]
            if template.number_of_datasets_required == 1]


def _fits(state: AbstractDataState) -> bool:
    """Whether column-wise value checks mean anything for the state: not for what a model learnt,
    nor for the classes of a two-valued label or of an array, the truth values of a mask or the row
    positions of other data."""
    return not holds_fitted_attribute(state) and not is_mask(state) and not is_two_valued_labels(state) \
        and not is_position_array(state) and not is_category_array(state)


def covers_numeric_columns(test_pool_config: ConfigTestPool, state: AbstractDataState) -> bool:
    """Whether this recommender gives the state a test of every numeric column."""
    return bool(_single_dataset_templates(test_pool_config)) and _fits(state) and _has_numeric_feature(state)


class UnivariateTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState

    def recommend(self, state: AbstractDataState,
                  target_state: AbstractDataState | list[State] | None = None) -> list[EntityTest]:
        if state is None or not _fits(state):
            return []
        templates = list(self.test_pool_config.lookup_dict[Category.UNIVARIATE])
        has_numeric = None  # depends only on the state: probed once, on first need
        tests = []
        for template in templates:
            if template.number_of_datasets_required != 1:
                continue
            if has_numeric is None:
                has_numeric = _has_numeric_feature(state)
            if not has_numeric:
                continue
            test = copy.deepcopy(template)
            test.update_parameters(state, "dataset")
            tests.append(test)
        return distinct(tests)
