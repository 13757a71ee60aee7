"""A data pipeline for datasets whose protected attribute is inferred from a linked feature by
naive Bayes with fixed priors and caller-supplied likelihoods."""

from __future__ import annotations

import math
from collections import Counter
from typing import List

import numpy as np

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.pipelines.data_pipeline import DataPipeline
from ovix_vantrel.core.pipelines.pipeline import Step
from ovix_vantrel.core.pipelines.steps import CalculateMetricsStep


def _log(value: float) -> float:
    """Natural logarithm with floating-point semantics: -inf for 0, NaN below 0."""
    if value == 0:
        return -math.inf
    if value < 0:
        return math.nan
    return math.log(value)


class ProtectedInferenceStep(Step):
    def __init__(self, inferred_feature=None, linked_feature=None, feature_prob_lookup=None, feature_key=None,
                 class0_prior=0.5, class1_prior=0.5, privileged_class=0):
        self.inferred_feature = inferred_feature
        self.linked_feature = linked_feature
        self.feature_prob_lookup = feature_prob_lookup
        self.key_feature = feature_key
        self.class0_prior = class0_prior
        self.class1_prior = class1_prior
        self.privileged_class = privileged_class
        self.unprivileged_class = 1 if privileged_class == 0 else 0

    def execute(self, log, pipeline, **kwargs) -> None:
        store = pipeline.store
        dataset = store.dataset
        lookup = self.feature_prob_lookup
        log.info(f'Infering protected feature "{self.inferred_feature}" using feature "{self.linked_feature}"')
        if self.key_feature:
            train_col_key = dataset.feature_training(self.key_feature).to_numpy()
            valid_col_key = dataset.feature_validation(self.key_feature).to_numpy()
            test_col_key = dataset.feature_testing(self.key_feature).to_numpy()
        else:
            n_train = dataset.number_of_training_samples
            n_valid = dataset.number_of_validation_samples
            n_test = dataset.number_of_testing_samples
            train_col_key = np.arange(n_train)
            valid_col_key = np.arange(n_train, n_train + n_valid)
            test_col_key = np.arange(n_train + n_valid, n_train + n_valid + n_test)
        log.info(test_col_key)
        key_records = np.concatenate([train_col_key, valid_col_key, test_col_key])
        unique_keys = np.unique(key_records)
        linked_records = dataset.feature(self.linked_feature).to_numpy()
        prior0, prior1 = _log(self.class0_prior), _log(self.class1_prior)
        encoder = store.get("encoder", None)
        decoder = encoder.get(self.linked_feature) if encoder else None
        # The pandas protected series carry no write protection: the classes are written in place,
        # so every holder of these series (the metric step among them) sees them.
        splits = ((dataset._protected_train, train_col_key), (dataset._protected_valid, valid_col_key),
                  (dataset._protected_test, test_col_key))
        for key in unique_keys:
            counts = Counter(linked_records[key_records == key].tolist())
            post_class0_log_prob, post_class1_log_prob = prior0, prior1
            for value, count in counts.items():
                if decoder is not None:
                    value = decoder.inverse_transform([int(value)])[0]
                likelihoods = lookup[value]
                post_class0_log_prob += count * _log(likelihoods[0])
                post_class1_log_prob += count * _log(likelihoods[1])
            inferred = 0 if post_class0_log_prob >= post_class1_log_prob else 1
            for protected, keys in splits:
                selected = keys == key
                if selected.any():
                    protected[selected] = inferred
        previous = store.bias_params
        store.bias_params = BiasParams(protected=self.inferred_feature, privileged=self.privileged_class,
                                       unprivileged=self.unprivileged_class,
                                       positive_outcome_label=previous.positive_outcome_label,
                                       negative_outcome_label=previous.negative_outcome_label)


class _MetricsWithCurrentParamsStep(CalculateMetricsStep):
    """The metric step reading the fairness parameters in force when it runs: the inference step
    replaces them (the inferred groups are 0 and 1), so the caller's values would select no rows."""

    def execute(self, log, pipeline, **kwargs) -> None:
        self.bias_params = pipeline.store.bias_params
        super().execute(log, pipeline, **kwargs)


class InferProtectedDataPipeline(DataPipeline):
    """The Data Pipeline"""

    TYPE = "infer-protected"

    def __init__(self, dataset=None, encoder=None, bias_params=None, model=None, metrics=None, store=None,
                 steps=None, infer_feature=None, linked_feature=None, data_key_column=None, feature_prob_lookup=None,
                 privileged_class=0, **kwargs):
        if not infer_feature:
            raise ValueError("infer_feature must be specified.")
        if not linked_feature:
            raise ValueError("linked_feature must be specified.")
        if not feature_prob_lookup:
            raise ValueError("feature_prob_lookup (linked likelihoods) must be specified.")
        super().__init__(dataset, encoder, bias_params, model, metrics, store, steps, **kwargs)
        self.store.infer_feature = infer_feature
        self.store.linked_feature = linked_feature
        self.store.feature_lookup_probs = feature_prob_lookup
        self.store.data_key_column = data_key_column
        self.privileged_class = privileged_class

    def _default_steps(self) -> List[Step]:
        steps = [step if not isinstance(step, CalculateMetricsStep) else self._current_params(step)
                 for step in super()._default_steps()]
        store = self.store
        steps.insert(0, ProtectedInferenceStep(store.infer_feature, store.linked_feature,
                                               store.feature_lookup_probs, store.data_key_column,
                                               privileged_class=self.privileged_class))
        return steps

    @staticmethod
    def _current_params(step: CalculateMetricsStep) -> CalculateMetricsStep:
        return _MetricsWithCurrentParamsStep(x=step.x, pred=step.pred, label=step.label, protected=step.protected,
                                             bias_params=step.bias_params, metrics=step.metrics)
