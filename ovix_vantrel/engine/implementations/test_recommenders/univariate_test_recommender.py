"""Single-column tests for a scanned table with at least one numeric column."""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING

from pandas.api.types import is_numeric_dtype

from ovix_vantrel.engine.entities.scanner import AbstractDataState
from ovix_vantrel.engine.entities.test_config import Category
from ovix_vantrel.engine.implementations.test_recommenders._binding import distinct
from ovix_vantrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner import State
    from ovix_vantrel.engine.entities.test_config.entity_test import EntityTest


def _has_numeric_feature(state: AbstractDataState) -> bool:
    frame = state.dataframe
    # Every feature is probed, so a feature the frame lacks fails here as it would anywhere.
    return any([is_numeric_dtype(frame[feature]) for feature in state.features])


class UnivariateTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState

    def recommend(self, state: AbstractDataState,
                  target_state: AbstractDataState | list[State] | None = None) -> list[EntityTest]:
        if state is None:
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
