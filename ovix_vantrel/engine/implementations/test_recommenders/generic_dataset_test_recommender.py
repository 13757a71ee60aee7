"""General single-dataset tests whose feature requirements a scanned table meets."""

from __future__ import annotations

import copy
import functools
from typing import TYPE_CHECKING

from ovix_vantrel.engine.entities.scanner import AbstractDataState
from ovix_vantrel.engine.entities.test_config import Category, FeatureType
from ovix_vantrel.engine.implementations.test_recommenders._binding import (
    cannot_hold_missing,
    holds_no_rows,
    holds_numbers,
    distinct,
    holds_fitted_attribute,
    is_label_or_prediction_vector,
    is_mask,
    is_two_valued_labels,
    keys_a_long_table,
)
from ovix_vantrel.engine.implementations.test_recommenders._column_kinds import (
    identifier_columns,
    is_category_array,
    is_position_array,
)
from ovix_vantrel.engine.implementations.test_recommenders.univariate_test_recommender import covers_numeric_columns
from ovix_vantrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner import State
    from ovix_vantrel.engine.entities.test_config.entity_test import EntityTest, TestCondition


# Tests that take a value repeated over rows for a fault.
_ROW_DUPLICATE_TESTS = frozenset({"scan_duplicate_rows"})
# Tests that take rare or zero values for faults: the classes of a two-valued label are neither.
_VALUE_TESTS = frozenset({"scan_outliers", "scan_sparsity"})
# The outlier test the z-score test makes again, column by numeric column, where it is recommended.
_Z_SCORE_TWINS = frozenset({"scan_outliers"})
# Tests that look for missing values.
_MISSING_VALUE_TESTS = frozenset({"scan_missing_data"})


def _meets_condition(condition: TestCondition, state: AbstractDataState, identifiers: list) -> bool:
    if len(list(state.features)) < condition.minimum_number_of_dataset_features:
        return False
    # Any positive minimum asks for one identifier column, not for that many.
    return condition.minimum_number_of_dataset_id_features == 0 or len(identifiers) > 0


def checks_nothing_of(template: EntityTest, state: AbstractDataState) -> bool:
    """Whether the test would check nothing of the data: any test of data without rows, a numerical
    test of data without numbers to judge, a test of repeated rows on one column, whose rows repeat
    whenever a value does."""
    if holds_no_rows(state):
        return True
    if template.name in _ROW_DUPLICATE_TESTS and not template.parameters.get("features", ()) \
            and "features" not in template.parameters:
        return len(list(state.features)) < 2
    if FeatureType.NUMERICAL in template.feature_type:
        return not holds_numbers(state)
    return False


def _values_of_other_data(state: AbstractDataState) -> bool:
    """One array of classes or of row positions: its values repeat by nature or point at rows of other
    data, so neither repeated rows nor rare or outlying values are faults of it."""
    return is_category_array(state) or is_position_array(state)


class GenericDatasetTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState

    def recommend(self, state: State, target_state: State | list[State] | None = None) -> list[EntityTest]:
        if state is None or (isinstance(state, AbstractDataState) and holds_fitted_attribute(state)):
            return []
        templates = [template for template in self.test_pool_config.lookup_dict[Category.GENERAL]
                     if template.number_of_datasets_required > 0 and template.number_of_models_required == 0]
        tests = []
        repeats_by_nature = None  # depends only on the state: probed once, on first need
        two_valued = None
        z_scored = None
        never_missing = None
        identifiers = None
        # Read by three of the probes; it sorts an array's values, so it is made once.
        of_other_data = functools.cache(lambda: _values_of_other_data(state))
        for template in templates:
            if template.number_of_datasets_required != 1 or not isinstance(state, AbstractDataState):
                continue
            if template.name in _ROW_DUPLICATE_TESTS:
                if repeats_by_nature is None:
                    repeats_by_nature = is_mask(state) or is_label_or_prediction_vector(state) \
                        or of_other_data()
                if repeats_by_nature:
                    continue
            if template.name in _VALUE_TESTS:
                if two_valued is None:
                    two_valued = is_mask(state) or is_two_valued_labels(state) or of_other_data()
                if two_valued:
                    continue
            if template.name in _MISSING_VALUE_TESTS:
                if never_missing is None:
                    never_missing = cannot_hold_missing(state)
                if never_missing:
                    continue
            if template.name in _Z_SCORE_TWINS:
                if z_scored is None:
                    z_scored = covers_numeric_columns(self.test_pool_config, state)
                if z_scored:
                    continue
            if checks_nothing_of(template, state):
                continue
            condition = template.condition
            keyed = condition is not None and condition.minimum_number_of_dataset_id_features > 0
            if keyed and identifiers is None:
                identifiers = [] if of_other_data() else identifier_columns(state, state.id_features)
            if condition is not None and not _meets_condition(condition, state, identifiers or []):
                continue
            if keyed and keys_a_long_table(state, identifiers):
                continue
            test = copy.deepcopy(template)
            if "dataset" in test.parameters:
                test.update_parameters(state, "dataset")
                if keyed:
                    test.parameters["features"] = identifiers
            tests.append(test)
        return distinct(tests)
