"""Categorical comparisons of a scanned table with each parent sharing a categorical column."""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING

from ovix_vantrel.engine.entities.scanner import AbstractDataState
from ovix_vantrel.engine.entities.test_config import Category
from ovix_vantrel.engine.implementations.test_recommenders._binding import (
    bind_comparison,
    comparison,
    data_parents,
    related_data,
)
from ovix_vantrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner import State
    from ovix_vantrel.engine.entities.test_config.entity_test import EntityTest


class CategoricalDataTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState

    def recommend(self, state: AbstractDataState,
                  target_state: State | list[State] | None = None) -> list[EntityTest]:
        tests = []
        for template in self.test_pool_config.lookup_dict[Category.CATEGORICAL_DATA]:
            for parent in data_parents(state):
                if not related_data(state, parent):
                    continue
                shared = set(state.categorical_features) & set(parent.categorical_features)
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
