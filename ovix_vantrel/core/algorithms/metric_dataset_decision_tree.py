"""The metric root-cause tree over a dataset's validation part, on every back-end.

The model predicts the validation rows once, when the tree is made; the predictions go to the
dataset's prediction cache, from which every node and side reads the rows of its condition.
"""

from __future__ import annotations

import uuid
from typing import Any, Callable, Optional, Sequence

from ovix_vantrel.core.algorithms.abstract_dataset_decision_tree import ConditionScoredDecisionTree, SplitMode
from ovix_vantrel.core.algorithms.metric_decision_tree import BIAS_KEYS, NO_PREDICTION_SOURCE, metric_tree_title, metric_value
from ovix_vantrel.core.calculation_handlers import get_calculation_handler
from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.datasets.bias_dataset import BiasDataset
from ovix_vantrel.core.metrics.accuracy import accuracy
from ovix_vantrel.core.models.model import predict_as_fitted

NO_VALIDATION_DATA = "The dataset has no validation data."
NO_FRAME_PREDICTIONS = (
    "The model cannot predict the dataset's frames: import ovix_vantrel.spark.models, whose adapters apply a "
    "fitted model to Spark frames."
)
NO_MODEL_TO_PREDICT = "The tree took the dataset's stored predictions and has no model to predict a condition with."


class OvixMetricDecisionTree(ConditionScoredDecisionTree):
    def __init__(
        self, x: AbstractDataset, model: Any, metric: Callable = accuracy, maximize: bool = True,
        threshold: float = 0.5, min_samples: int = 2, max_depth: int = -1, use_metric_diff: bool = False,
        find_most_granular: bool = False, split_on_features: Optional[Sequence[str]] = None,
        bias_params: Any = None, **kwargs,
    ):
        super().__init__(
            x=x, threshold=threshold, min_samples=min_samples, max_depth=max_depth, maximize=maximize,
            find_most_granular=find_most_granular, split_on_features=split_on_features,
            dataset_segment=DatasetSegment.VALIDATION, cont_split_mode=SplitMode.PERCENTILES, **kwargs,
        )
        self.x = x
        self.metric = metric
        self.model = model
        self.use_metric_diff = use_metric_diff
        self.bias_params = bias_params
        for key in BIAS_KEYS:
            setattr(self, key, getattr(bias_params, key) if bias_params is not None else None)
        self.protected = x.get_protected_metric_calculation_params() if isinstance(x, BiasDataset) else None
        if x.number_of_validation_samples == 0:
            raise ValueError(NO_VALIDATION_DATA)
        data, stored_predictions, target, exclude = x.get_metric_calculation_params()
        self.handler = get_calculation_handler("predictions", type(x.features_validation))
        # A back end other than pandas hands over frames that hold their columns, stored predictions
        # included: those are read without a model, and without the model adapters' handler.
        self.reads_frames = self.handler is not None or x.data_backend is not DataBackend.PANDAS
        self.pred_label: Any = f"prediction_{uuid.uuid4()}"
        if model is None and not (self.reads_frames and x.has_predictions):
            raise ValueError(NO_PREDICTION_SOURCE)
        if model is not None and self.reads_frames and self.handler is None:
            raise ValueError(NO_FRAME_PREDICTIONS)
        if self.handler is not None and model is not None:
            self.pred_data, self.pred_label = self.handler(
                model, data, prediction_label=self.pred_label, target_label=target, exclude_labels=exclude
            )
        elif self.reads_frames and model is None:
            self.pred_data, self.pred_label = data, stored_predictions
        else:
            self.pred_data = data.copy()
            self.pred_data[x.target_name] = target
            self.pred_data[self.pred_label] = predict_as_fitted(model, x.features_validation)
            if isinstance(x, BiasDataset):
                self.pred_data[x.protected_name] = self.protected
        x.cache_predictions(self.pred_data, self.pred_label, "")

    def score_from_cache(self, predictions_cache: Any, condition: str = "") -> Any:
        if self.reads_frames:
            data = predictions_cache.get_data(condition=condition)
        else:
            data = self.x.get_metric_calculation_params(mask=condition)[0]
        pred = predictions_cache.get_predicted(condition)
        label = predictions_cache.get_target(condition)
        protected = predictions_cache.get_protected(condition)
        return self._evaluate(data, pred, label, protected)

    def score_condition(self, condition: str) -> Any:
        predictions_cache = self.x.get_predictions_cache()
        if predictions_cache is not None:
            return self.score_from_cache(predictions_cache, condition)
        protected = self.x.get_protected_metric_calculation_params(condition) if isinstance(self.x, BiasDataset) else None
        data, _, target, exclude = self.x.get_metric_calculation_params(condition)
        if self.model is None:
            raise ValueError(NO_MODEL_TO_PREDICT)
        if self.handler is not None:
            data, pred = self.handler(
                self.model, data, prediction_label=self.pred_label, target_label=target, exclude_labels=exclude
            )
        else:
            pred = predict_as_fitted(self.model, data)
        return self._evaluate(data, pred, target, protected)

    def _evaluate(self, data: Any, pred: Any, label: Any, protected: Any) -> Any:
        return metric_value(
            self.metric,
            self.use_metric_diff,
            {
                "data": data,
                "pred": pred,
                "label": label,
                "positive_outcome_label": self.positive_outcome_label,
                "negative_outcome_label": self.negative_outcome_label,
                "protected": protected,
                "privileged": self.privileged,
                "unprivileged": self.unprivileged,
            },
        )

    def get_title(self) -> str:
        return metric_tree_title(self.metric)
