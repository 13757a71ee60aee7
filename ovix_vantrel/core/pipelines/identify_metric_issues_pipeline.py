"""Accuracy and bias metric scan pipelines: a model's metrics on the validation part of one dataset,
each tested against a threshold interval."""

from __future__ import annotations

import logging
import uuid
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple


from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.calculation_handlers import get_calculation_handler
from ovix_vantrel.core.metrics.accuracy.metrics import ACCURACY_METRICS_REGISTRY
from ovix_vantrel.core.metrics.bias.metrics import BIAS_METRICS_REGISTRY
from ovix_vantrel.core.metrics.metrics import metric_diff
from ovix_vantrel.core.models.model import predict_as_fitted
from ovix_vantrel.core.pipelines._metric_calls import bias_settings
from ovix_vantrel.core.pipelines._modality_steps import select_members
from ovix_vantrel.core.pipelines._threshold_steps import (
    BOTH_IGNORED,
    MetricThresholdTest,
    SummaryScanPipeline,
    Threshold,
    refuse_both_ignored,
)
from ovix_vantrel.core.pipelines.data_pipeline import FITTED_MODEL_WARNING, REMOVED_PROTECTED_WARNING
from ovix_vantrel.core.pipelines.pipeline import Pipeline, Step
from ovix_vantrel.core.pipelines.steps import FitModelStep
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import population_metric_inputs
from ovix_vantrel.core.store import Store

class TestMetricIssue(MetricThresholdTest):
    """The metric test of the scan pipelines: the segment "all" carries the dataset's row count, and
    the bounds are logged for every value."""

    def __init__(
        self,
        threshold_interval: Threshold,
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        metrics_list: Optional[List[Callable[..., Any]]] = None,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = False,
    ):
        lookup = dict(threshold_lookup) if threshold_lookup else None
        super().__init__(threshold_interval, lookup, metrics_list, ignore_lower_threshold, ignore_upper_threshold)

    def _whole_dataset_rows(self, store: Any) -> Optional[int]:
        dataset = store.get("dataset", None)
        return int(dataset.number_of_samples) if dataset is not None else None

    def _log_bounds(self, log: logging.Logger, name: str, value: Any, low: Any, high: Any) -> None:
        log.info(f"Min threshold = {low}, Max threshold = {high}")


class _CalculateMetrics(Step):
    REGISTRY: List[Callable[..., Any]] = []
    MESSAGE = ""

    def _keep(self, metric_filter, x, pred, label, exclude_features, bias_params) -> None:
        self.x = x
        self.pred = pred
        self.label = label
        self.bias_params = bias_params
        self.metric_filter = metric_filter
        self.exclude_features = exclude_features if exclude_features is not None else []
        self.metrics: List[Callable[..., Any]] = []
        # Predictions handed in are used on every run; otherwise the model predicts on every run,
        # so that a model refitted between runs is measured as it now is.
        self._predictions_given = pred is not None
        self._features = x

    def _predictions(self, pipeline: Pipeline) -> Tuple[Any, Any]:
        if self._predictions_given:
            return self.x, self.pred
        handler = get_calculation_handler("predictions", type(self._features))
        if handler is not None:
            column = f"predictions_{uuid.uuid4()}"
            return handler(
                pipeline.model,
                self._features,
                prediction_label=column,
                target_label=self.label,
                exclude_labels=self.exclude_features,
            )
        return self._features, predict_as_fitted(pipeline.model, self._features)

    def _outcome_labels(self) -> Tuple[Any, Any]:
        # Without bias parameters the outcomes are read as 1 (positive) and 0 (negative), as the
        # accuracy snapshot scan reads them.
        if self.bias_params is None:
            return 1, 0
        return self.bias_params.positive_outcome_label, self.bias_params.negative_outcome_label

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        self.x, self.pred = self._predictions(pipeline)
        # The step computes the listed metrics it has; the snapshot operations refuse unknown names beforehand.
        self.metrics = select_members(self.REGISTRY, self.metric_filter)
        values = {metric.__name__: self._value(metric) for metric in self.metrics}
        pipeline.store.metrics = values
        log.info(f"{self.MESSAGE}{pipeline.store.metrics}")

    def _value(self, metric: Callable[..., Any]) -> Any:
        raise NotImplementedError


class CalculateAccuracyMetrics(_CalculateMetrics):
    REGISTRY = ACCURACY_METRICS_REGISTRY
    MESSAGE = "Computed accuracy metrics for the dataset "

    def __init__(self, metric_filter=None, x=None, pred=None, label=None, exclude_features=None, bias_params=None):
        self._keep(metric_filter, x, pred, label, exclude_features, bias_params)
        if x is None:
            raise ValueError("Input feature(s) need to be specified in order to calculate accuracy metrics.")
        if label is None:
            raise ValueError("Output labels/values need to be specified in order to calculate accuracy metrics.")

    def _value(self, metric: Callable[..., Any]) -> Any:
        return metric(**population_metric_inputs(self.x, self.pred, self.label, self._outcome_labels())).value


class CalculateBiasMetrics(_CalculateMetrics):
    REGISTRY = BIAS_METRICS_REGISTRY
    MESSAGE = "Computed bias metrics for the dataset "

    def __init__(
        self, metric_filter=None, x=None, pred=None, label=None, protected=None, exclude_features=None, bias_params=None
    ):
        self._keep(metric_filter, x, pred, label, exclude_features, bias_params)
        self.protected = protected
        if x is None:
            raise ValueError("Input feature(s) need to be specified in order to calculate bias metrics.")
        if label is None:
            raise ValueError("Output labels/values need to be specified in order to calculate bias metrics.")

    def _value(self, metric: Callable[..., Any]) -> Any:
        difference = metric_diff(
            metric=metric, data=self.x, pred=self.pred, label=self.label, protected=self.protected,
            **bias_settings(self.bias_params),
        )[metric.__name__]
        return abs(difference) if difference is not None else difference


class _MetricsScanPipeline(SummaryScanPipeline):
    PROTECTED_WARNING = ""
    REGISTRY: List[Callable[..., Any]] = []

    def __init__(
        self,
        dataset=None,
        model=None,
        refit: bool = False,
        bias_params: Optional[BiasParams] = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = False,
        metric_filter: Optional[List[str]] = None,
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        **kwargs: Any,
    ):
        self._refuse(dataset, bias_params, ignore_lower_threshold, ignore_upper_threshold)
        self.model = model
        self.metric_filter = metric_filter
        store = Store()
        self.threshold_lookup = threshold_lookup
        store.dataset = dataset
        store.bias_params = bias_params
        self.refit = refit
        self.threshold_interval = (threshold_lower, threshold_upper)
        self.ignore_lower_threshold = ignore_lower_threshold
        self.ignore_upper_threshold = ignore_upper_threshold
        store.model = model
        self._open(store, **kwargs)
        if model is not None and model.model_fitted:
            self.log.info(FITTED_MODEL_WARNING)
        # Without bias parameters there is no protected column to have removed.
        if bias_params is not None and bias_params.protected not in dataset.feature_names:
            self.log.info(self.PROTECTED_WARNING)

    def _refuse(self, dataset, bias_params, ignore_lower_threshold, ignore_upper_threshold) -> None:
        """Refuses arguments no data could make right, in the order the scan checks them."""
        refuse_both_ignored(ignore_lower_threshold, ignore_upper_threshold, BOTH_IGNORED)
        if dataset is None:
            raise self._no_dataset()

    def _no_dataset(self) -> ValueError:
        return ValueError(f"A {type(self).__name__} object needs a Dataset object to read data from.")

    def get_model_architecture(self) -> Any:
        return self._required_model().model_architecture

    def get_model_fit(self) -> Any:
        return self._required_model().model_fitted

    def get_model(self) -> Any:
        return self.model

    def _required_model(self) -> Any:
        if self.model is None:
            raise ValueError(f"{type(self).__name__} {self.name} has no model.")
        return self.model

    def _protected_inputs(self, dataset) -> Dict[str, Any]:
        """What the calculation step takes besides the validation rows: nothing but for bias metrics."""
        return {}

    def _calculation_step(self, validation_data, prediction, target, exclude_features, dataset) -> Step:
        return self.CALCULATION(
            x=validation_data,
            metric_filter=self.metric_filter,
            pred=prediction,
            label=target,
            **self._protected_inputs(dataset),
            exclude_features=exclude_features,
            bias_params=self.store.bias_params,
        )

    def _default_steps(self) -> List[Step]:
        dataset = self.store.dataset
        validation_data, prediction, target, exclude_features = dataset.get_metric_calculation_params()
        steps: List[Step] = []
        if prediction is None and self.model is not None:
            steps.append(FitModelStep(dataset.features_training, dataset.target_training, refit=self.refit))
        steps.append(self._calculation_step(validation_data, prediction, target, exclude_features, dataset))
        steps.append(
            TestMetricIssue(
                threshold_interval=self.threshold_interval,
                threshold_lookup=self.threshold_lookup,
                ignore_lower_threshold=self.ignore_lower_threshold,
                ignore_upper_threshold=self.ignore_upper_threshold,
                metrics_list=self.REGISTRY,
            )
        )
        return steps


class AccuracyMetricsScanPipeline(_MetricsScanPipeline):
    """Tests the accuracy metrics of a model on the validation part of a dataset. By default an issue
    is a metric below 0.5."""

    TYPE = "accuracy-metrics-issue"
    TAG = "scan accuracy metrics pipeline"
    REGISTRY = ACCURACY_METRICS_REGISTRY
    CALCULATION = CalculateAccuracyMetrics
    PROTECTED_WARNING = REMOVED_PROTECTED_WARNING


class BiasMetricsScanPipeline(_MetricsScanPipeline):
    """Tests how far each bias metric differs between the privileged and the unprivileged group. By
    default an issue is a difference above 0.2."""

    TYPE = "bias-metrics-issue"
    TAG = "scan bias metrics pipeline"
    REGISTRY = BIAS_METRICS_REGISTRY
    CALCULATION = CalculateBiasMetrics
    PROTECTED_WARNING = (
        "Ovix removed the column encoding the protected attribute values from the dataset. The models are fitted  "
        "and metrics are computed on a dataset without the protected attribute column. The protected attribute "
        "values can be found in the protected_train or protected_valid fields of each dataset"
    )

    # A difference between the groups is an issue when it is large; small ones are not tested.
    GAP_LOWER, GAP_UPPER, GAP_LOWER_IGNORED = 0.0, 0.2, True

    def __init__(
        self, dataset=None, model=None, refit: bool = False, bias_params: Optional[BiasParams] = None,
        threshold_lower: float = GAP_LOWER, threshold_upper: float = GAP_UPPER,
        ignore_lower_threshold: bool = GAP_LOWER_IGNORED, ignore_upper_threshold: bool = False,
        metric_filter: Optional[List[str]] = None, threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        **kwargs: Any,
    ):
        super().__init__(
            dataset=dataset, model=model, refit=refit, bias_params=bias_params, threshold_lower=threshold_lower,
            threshold_upper=threshold_upper, ignore_lower_threshold=ignore_lower_threshold,
            ignore_upper_threshold=ignore_upper_threshold, metric_filter=metric_filter,
            threshold_lookup=threshold_lookup, **kwargs,
        )

    def _refuse(self, dataset, bias_params, ignore_lower_threshold, ignore_upper_threshold) -> None:
        if dataset is None:
            raise self._no_dataset()
        refuse_both_ignored(ignore_lower_threshold, ignore_upper_threshold, BOTH_IGNORED)
        if bias_params is None:
            raise ValueError(
                "A BiasMetricsScanPipeline object needs bias parameters naming the protected attribute and its "
                "privileged and unprivileged groups."
            )

    def _protected_inputs(self, dataset) -> Dict[str, Any]:
        return {"protected": dataset.get_protected_metric_calculation_params()}
