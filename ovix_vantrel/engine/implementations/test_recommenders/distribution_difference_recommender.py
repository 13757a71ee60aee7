"""Distribution-difference tests between a scanned table and the oldest ancestors that still
carry its numeric columns."""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING

from ovix_vantrel.engine.entities.scanner import AbstractDataState
from ovix_vantrel.engine.entities.test_config import Category
from ovix_vantrel.engine.implementations.test_recommenders._binding import (
    bind_comparison,
    comparable_features,
    comparison,
    data_parents,
    related_data,
)
from ovix_vantrel.engine.implementations.test_recommenders._column_kinds import continuous_columns
from ovix_vantrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner import State
    from ovix_vantrel.engine.entities.test_config.entity_test import EntityTest


def _numeric_features(state: AbstractDataState) -> set:
    return set(state.numerical_features)


class DistributionChangesTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState

    def recommend(self, state: AbstractDataState,
                  target_state: State | list[State] | None = None) -> list[EntityTest]:
        state_features = _numeric_features(state)
        tests = []
        compared_before: list[tuple[AbstractDataState, list]] = []
        for grandparent in self._get_all_grandparents_with_shared_features(state):
            if not related_data(state, grandparent):
                continue
            compared, left_out = comparison(state, grandparent, state_features & _numeric_features(grandparent),
                                            compared_before)
            if not compared:
                continue
            compared_before.append((grandparent, compared))
            tests.extend(self._get_test_configs(state, grandparent, set(compared), left_out))
        return tests

    def _get_all_grandparents_with_shared_features(self, state: AbstractDataState) -> list[AbstractDataState]:
        state_features = _numeric_features(state)
        collected: set = set()
        grandparents: list[AbstractDataState] = []
        # Each pass covers at least one more of the state's columns, so the loop is bounded.
        while state_features - collected:
            grandparent = self._get_oldest_parent_with_shared_features(state, state_features - collected)
            if grandparent is None or not grandparent:  # an ancestor without rows is no comparison
                break
            grandparents.append(grandparent)
            collected |= state_features & _numeric_features(grandparent)
        return grandparents

    def _get_oldest_parent_with_shared_features(self, state: AbstractDataState,
                                                features: set) -> AbstractDataState | None:
        """Follow the first parent sharing any of `features` up to the end of that chain."""
        chain_end = None
        passed = {state}
        current = state
        while True:
            next_parent = next((parent for parent in data_parents(current)
                                if related_data(current, parent)
                                and comparable_features(current, parent, features & _numeric_features(parent))),
                               None)
            # A lineage that loops back onto the chain ends the walk where it closes.
            if next_parent is None or next_parent in passed:
                return chain_end
            passed.add(next_parent)
            chain_end = current = next_parent

    def _get_test_configs(self, state: AbstractDataState, comparison_state: AbstractDataState,
                          features: set, left_out: list[dict] | None = None) -> list[EntityTest]:
        tests = []
        compared = sorted(features, key=str)
        for template in self.test_pool_config.lookup_dict[Category.DISTRIBUTION_DIFFERENCES]:
            test = copy.deepcopy(template)
            if "dataset" in test.parameters:
                columns, left = compared, list(left_out or [])
                if template.name in CONTINUOUS_ONLY_TESTS:
                    columns, classes = measured_in_both(state, comparison_state, compared)
                    left += [{"feature": feature, "reason": _CLASSES_REASON} for feature in classes]
                    if not columns:
                        continue
                bind_comparison(test, state, comparison_state, columns, left)
            tests.append(test)
        return tests


# Two-sample tests of numbers, which the library runs on measured columns only.
CONTINUOUS_ONLY_TESTS = frozenset({"scan_distribution_change"})
_CLASSES_REASON = "it holds classes (0/1 or few distinct values), not measured numbers: a two-sample test does not apply"


def measured_in_both(state: AbstractDataState, other: AbstractDataState, features: list) -> tuple[list, list]:
    """The features that hold measured numbers in both data, and the others."""
    measured = set(continuous_columns(state, features)) & set(continuous_columns(other, features))
    return [feature for feature in features if feature in measured], \
        [feature for feature in features if feature not in measured]
