"""Model tests bound to a scanned model and the training and validation data it was given."""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING

from ovix_vantrel.engine.entities.scanner import ModelState
from ovix_vantrel.engine.entities.test_config import Category
from ovix_vantrel.engine.implementations.test_recommenders._binding import distinct_pairs, rows_within, same_data
from ovix_vantrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner import AbstractDataState, State
    from ovix_vantrel.engine.entities.test_config.entity_test import EntityTest


# The tests that compare predicted classes with the labels: they refuse a regressor.
_CLASSIFIER_TESTS = frozenset({"scan_accuracy_metrics"})


def _runs_on_model(template: EntityTest, state: ModelState) -> bool:
    """Whether the test can run on the model's kind."""
    if template.name not in _CLASSIFIER_TESTS:
        return True
    from ovix_vantrel.core.snapshots.snapshot_scans._model_refusals import is_regressor_estimator

    return not is_regressor_estimator(state.value)


class ModelTestRecommender(BaseTestRecommender):
    input_state_type = ModelState

    def recommend(self, state: State, target_state: State | list[State] | None = None) -> list[EntityTest]:
        if not isinstance(state, ModelState):
            return []
        recommended_tests = [copy.deepcopy(template)
                             for template in self.test_pool_config.lookup_dict[Category.MODEL]
                             if template.number_of_models_required > 0 and _runs_on_model(template, state)]
        # Validation data comes in (dataset, labels) pairs; an unpaired entry is left out, and so is
        # a pair that holds the rows of an earlier one (`predict_proba` and `predict` on one fold).
        validation_pairs = distinct_pairs(list(zip(state.validation_dataset, state.validation_labels)))
        compared_pairs = None  # judged once, on the first test that compares
        recommended_tests_2 = []
        for test in recommended_tests:
            test.update_parameters(state, "model")
            if test.number_of_datasets_required == 1:
                for dataset, labels in validation_pairs:
                    bound = copy.deepcopy(test)
                    _bind_model(bound, state, dataset)
                    _bind_data(bound, state, dataset, "dataset")
                    _bind_data(bound, state, labels, "dataset_label")
                    recommended_tests_2.append(bound)
            elif test.number_of_datasets_required > 1 and state.training_dataset is not None:
                _bind_data(test, state, state.training_dataset, "dataset")
                if state.training_labels is None:
                    continue
                _bind_data(test, state, state.training_labels, "dataset_label")
                if compared_pairs is None:
                    compared_pairs = [pair for pair in validation_pairs if _compares(pair[0], state.training_dataset)]
                for dataset, labels in compared_pairs:
                    bound = copy.deepcopy(test)
                    _bind_model(bound, state, dataset)
                    _bind_data(bound, state, dataset, "comparison_dataset")
                    _bind_data(bound, state, labels, "comparison_dataset_label")
                    recommended_tests_2.append(bound)
        return recommended_tests_2


def _compares(evaluated: AbstractDataState, training: AbstractDataState) -> bool:
    """Whether data a model was evaluated on can be compared with its training data: not the
    training data itself or some of its rows (nothing to compare), and not data that shares no
    column name with it (nothing to compare on)."""
    return not (same_data(evaluated, training) or rows_within(evaluated, training)
                or not set(evaluated.features) & set(training.features))


def _bind_model(test: EntityTest, model: ModelState, evaluated: AbstractDataState) -> None:
    """The model, named as the script called it where it gave the model the data it is tested on."""
    test.update_parameters(model, "model", model.written_name_with(evaluated))


def _bind_data(test: EntityTest, model: ModelState, data: AbstractDataState, role: str) -> None:
    """Data the model got, named as the script wrote it where it gave it to the model."""
    test.update_parameters(data, role, model.written_name_of(data))
