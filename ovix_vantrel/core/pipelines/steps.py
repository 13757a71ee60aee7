"""The steps of the fairness pipelines: fitting, metrics, segments, repair by resampling,
comparison with a baseline, binning, neighbours, profiling and the protected-group statistics.

Steps hand data to each other only through keys of the pipeline's store and publish segments,
issues and aggregates through the pipeline.
"""

from __future__ import annotations

import math
from logging import Logger
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel._native import histogram as _histogram_kernels
from ovix_vantrel._native import fairness as _fairness_kernels
from ovix_vantrel._native import protected_counts as _cell_kernels
from ovix_vantrel.core.datasets.clauses import clause
from ovix_vantrel.core.datasets.pandas import BiasPandasDataset
from ovix_vantrel.core.datasets.time_values import measured_frame
from ovix_vantrel.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from ovix_vantrel.core.measures import cramersv, pearsons, pointbiserial, rankbiserial
from ovix_vantrel.core.measures.columns import measure_columns
from ovix_vantrel.core.metrics.accuracy import accuracy, true_pos_rate
from ovix_vantrel.core.metrics.bias import equal_opportunity
from ovix_vantrel.core.metrics.metrics import metric_diff, metric_protected, predictions_changed
from ovix_vantrel.core.models import Model
from ovix_vantrel.core.models.model import fit_unfitted, predict_as_fitted
from ovix_vantrel.core.pipelines._metric_calls import AssociationMeasures, bias_settings
from ovix_vantrel.core.pipelines.pipeline import Step
from ovix_vantrel.core.utils import flag_biased_groups, split_dataset

# Metrics that only make sense per group, that have no group split, and that have no difference.
_GROUP_ONLY_METRICS = ("equal_opportunity", "equal_odds_tpr", "equal_odds_tnr")
_NO_GROUP_SPLIT_METRICS = ("individual_fairness_cf",)
_NO_DIFFERENCE_METRICS = ("accuracy", "true_pos_rate", "true_neg_rate", "individual_fairness_cf")
# Shared default of CalculateMetricsStep; no step changes it.
_DEFAULT_METRICS = [true_pos_rate]
_DEFAULT_BINNING_QUANTILES = (0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9)
_NO_TRAINING_ROWS_TO_REPAIR = (
    "The dataset has no training rows: {step} does not repair the validation rows, because the same "
    "validation rows would then evaluate the repair"
)


def _record_thresholds(pipeline, step: Step, names: Sequence[str]) -> None:
    pipeline.store.set_default("thresholds", [])
    step_name = type(step).__name__
    pipeline.store.thresholds.extend((step_name, name, getattr(step, name)) for name in names)


def _analysis_rows(dataset, with_protected: bool = True) -> Tuple[np.ndarray, ...]:
    """Features, target and protected values of the rows the segments cover: the training rows,
    or the validation rows when the dataset has no training rows."""
    split = "training" if dataset.number_of_training_samples > 0 else "validation"
    # Dates take part as their nanoseconds, as in every measure of them.
    parts = [measured_frame(_analysis_frame(dataset)), getattr(dataset, f"target_{split}")]
    # A plain dataset has no protected column: read it only when asked for.
    if with_protected:
        parts.append(getattr(dataset, f"protected_{split}"))
    return tuple(part.to_numpy() for part in parts)


def _analysis_frame(dataset):
    """The feature frame of the rows ``_analysis_rows`` returns."""
    if dataset.number_of_training_samples > 0:
        return dataset.features_training
    return dataset.features_validation


def _chosen_repaired_dataset(datasets: Sequence[Any], index: Optional[int], dataset_id: Any) -> Any:
    """The repaired dataset at ``index``, else the one whose id is ``dataset_id``, else the newest.
    Raises IndexError when there is no such dataset."""
    if index is not None:
        return datasets[index]
    if dataset_id is not None:
        for dataset in datasets:
            if getattr(dataset, "id", None) == dataset_id:
                return dataset
        raise IndexError(f"No repaired dataset has the id {dataset_id!r}")
    return datasets[-1]


def _metric_arguments(pred, label, protected, data, bias_params) -> Dict[str, Any]:
    """The keyword arguments of every metric call: the rows and the four fairness settings."""
    return dict(pred=pred, label=label, protected=protected, data=data, **bias_settings(bias_params))


def _measure_metrics(metrics, pred, label, protected, data, bias_params) -> Tuple[list, list, list]:
    """Each metric over all rows, per protected group and as the privileged-unprivileged difference."""
    computed, per_group, differences = [], [], []
    for metric in metrics:
        kwargs = _metric_arguments(pred, label, protected, data, bias_params)
        name = metric.__name__
        if name not in _GROUP_ONLY_METRICS:
            computed.append({name: metric(**kwargs).value})
        if name not in _NO_GROUP_SPLIT_METRICS:
            per_group.append(metric_protected(metric=metric, **kwargs))
        if name not in _NO_DIFFERENCE_METRICS:
            differences.append(metric_diff(metric=metric, **kwargs))
    return computed, per_group, differences


def _store_metric_lists(pipeline, computed: list, per_group: list, differences: list) -> None:
    name = pipeline.name
    pipeline.store.computed_metrics[name] = computed
    pipeline.store.protected_metrics[name] = per_group
    pipeline.store.diff_metrics[name] = differences


class FitModelStep(Step):
    """Step for training the model"""

    def __init__(self, x, y, refit=True):
        self.x = x
        self.y = y
        self.refit = refit

    def execute(self, log: Logger, pipeline, **kwargs) -> None:
        model = pipeline.get_model()
        if model.model_fitted and not self.refit:
            return
        log.info("Refitting model" if model.model_fitted else "Fitting model")
        model.fit(self.x, self.y)


class CalculateMetricsStep(Step):
    def __init__(self, x=None, pred=None, label=None, protected=None, bias_params=None, metrics: List = _DEFAULT_METRICS):
        self.x = x
        self.pred = pred
        self.label = label
        self.protected = protected
        self.bias_params = bias_params
        self.metrics = metrics

    def execute(self, log: Logger, pipeline, **kwargs) -> None:
        # Predictions are made afresh on every run (a refit model must be measured as it now is),
        # unless the caller handed them in.
        pred = self.pred if self.pred is not None else predict_as_fitted(pipeline.model, self.x)
        lists = _measure_metrics(self.metrics, pred, self.label, self.protected, self.x, self.bias_params)
        _store_metric_lists(pipeline, *lists)
        log.info("Computed metrics for the initial dataset")


class GetGroupLabelStep(Step):
    def __init__(self, nr_groups=None, cluster_labels=None, group_def=None):
        self.nr_groups = nr_groups
        self.cluster_labels = cluster_labels
        self.group_def = group_def

    def execute(self, log: Logger, pipeline) -> None:
        unsupervised = "unsupervised" in self.group_def
        if unsupervised:
            pipeline.add_tag("IdentifyBiasSources - groups by unsupervised labels")
        feature_level = "feature_level" in self.group_def
        if feature_level:
            pipeline.add_tag("IdentifyBiasSources - groups by feature levels")
        store = pipeline.store
        masks: Dict[int, np.ndarray] = {}
        names: List[int] = []
        rules: Dict[int, str] = {}
        dataset = store.dataset
        stored_labels = store.get("all_segment_labels", None)
        next_label = int(stored_labels[-1]) + 1 if stored_labels else 0
        encoders = store.get("encoder", None)
        (rows,) = _analysis_rows(dataset, with_protected=False)[:1]

        def add(mask: np.ndarray, rule: str) -> None:
            nonlocal next_label
            masks[next_label] = mask
            rules[next_label] = rule
            names.append(next_label)
            next_label += 1

        if unsupervised:
            if self.cluster_labels is None:
                kwargs = {"nr_groups": self.nr_groups} if self.nr_groups else {}
                labels = generate_cluster_labels(data=rows, seed=pipeline.random_seed, **kwargs)
                store.segmentation_function = "kmeans"
            else:
                labels = np.asarray(self.cluster_labels)
                store.segmentation_function = "user_provided"
            function = store.segmentation_function
            for label in np.unique(labels):
                add(labels == label, f"{function} segment {label}")
        if feature_level:
            feature_names = dataset.feature_names
            for name in dataset.categorical_features:
                column = rows[:, feature_names.index(name)]
                for level, mask in _levels(column):
                    if encoders is not None and name in encoders:
                        decoded = encoders[name].inverse_transform([level])[0]
                        add(mask, clause(name, "==", str(decoded)))
                    else:
                        add(mask, clause(name, "==", level))
        if masks:
            try:
                stored_masks = store.segment_masks
            except AttributeError:
                store.segment_masks = masks
                store.segment_business_rules = rules
            else:
                store.segment_masks = {**stored_masks, **masks}
                store.segment_business_rules = {**store.segment_business_rules, **rules}
        if names:
            try:
                stored_labels = store.all_segment_labels
            except AttributeError:
                store.all_segment_labels = names
            else:
                stored_labels.extend(names)
                store.all_segment_labels = stored_labels


def _levels(column: np.ndarray):
    """(level, mask) for every distinct value of a column in ascending order; the missing values,
    equal to one another, form one last level."""
    missing = pd.isna(column)
    present = column[~missing]
    if present.dtype == object:
        try:
            values = np.unique(present)
        except TypeError:  # values that do not compare: ordered by their text
            values = sorted(set(present), key=str)
    else:
        values = np.unique(present)
    for value in values:
        yield value, (column == value) & ~missing
    if missing.any():
        yield (np.nan if column.dtype.kind == "f" else None), missing


# The k-means groups made when the caller names no number of them.
DEFAULT_CLUSTERS = 10


def generate_cluster_labels(data, seed=2, **kwargs) -> np.ndarray:
    from sklearn.cluster import KMeans

    nr_groups = kwargs.get("nr_groups")
    clusterer = KMeans(n_clusters=DEFAULT_CLUSTERS if nr_groups is None else nr_groups, random_state=seed)
    clusterer.fit(data)
    return np.asarray(clusterer.labels_)


class FitSegmentStep(Step):
    def __init__(self, model: Model, fit_metrics: Optional[List[Callable]] = None, bias_metric=true_pos_rate,
                 train_model_segment=False):
        self.model = model
        self.fit_metrics = fit_metrics if fit_metrics else [accuracy]
        self.bias_metric = bias_metric
        self.train_model_segment = train_model_segment

    def execute(self, log: Logger, pipeline) -> None:
        store = pipeline.store
        segment_data: Dict[Any, tuple] = {}
        segment_fit_metrics: Dict[Any, dict] = {}
        segment_bias_metrics: Dict[Any, float] = {}
        failed: List[Any] = []
        segment_bias_metrics_segment: Dict[Any, float] = {}
        segment_bias_metrics_protected: Dict[Any, tuple] = {}
        dataset = store.dataset
        if not self.model.model_fitted:
            fit_unfitted(self.model, dataset.features_training, dataset.target_training.to_numpy())
        features, target, protected = _analysis_rows(dataset)
        # The model gets the rows as the frame they come from, so a model that selects columns by
        # name finds them; the metrics take the plain values.
        frame = _analysis_frame(dataset)
        for label, mask in store.segment_masks.items():
            x, y, p = features[mask], target[mask], protected[mask]
            x_frame = frame.iloc[np.flatnonzero(mask)]
            try:
                fit_positions, eval_positions, _ = split_dataset(np.arange(len(y)), [0.7, 0.3, 0.0], 4)
            except ValueError:
                failed.append(label)
                continue
            fit_positions, eval_positions = list(fit_positions), list(eval_positions)
            if self.train_model_segment:
                try:
                    self.model.fit(x_frame.iloc[fit_positions], y[fit_positions])
                except Exception:
                    failed.append(label)
            x_eval, y_eval, p_eval = x[eval_positions], y[eval_positions], p[eval_positions]
            try:
                pred = predict_as_fitted(self.model, x_frame.iloc[eval_positions])
                segment_data[label] = (fit_positions, eval_positions, pred)
                kwargs = _metric_arguments(pred, y_eval, p_eval, x_eval, store.bias_params)
                segment_fit_metrics[label] = {}
                for metric in self.fit_metrics:
                    name = metric.__name__
                    value = metric(**kwargs).value
                    segment_fit_metrics[label][name] = (value, metric_protected(metric=metric, **kwargs)[name])
                name = self.bias_metric.__name__
                segment_bias_metrics_segment[label] = self.bias_metric(**kwargs).value
                segment_bias_metrics[label] = metric_diff(metric=self.bias_metric, **kwargs)[name]
                segment_bias_metrics_protected[label] = metric_protected(metric=self.bias_metric, **kwargs)[name]
            except Exception:
                log.exception("Failed to calculate failed_fit_segment_labels")
                failed.append(label)
        # Empty results are written too, so a result of an earlier run never passes for this one's.
        store.segment_data = segment_data
        store.segment_fit_metrics = segment_fit_metrics
        store.segment_bias_metrics = segment_bias_metrics
        store.failed_fit_segment_labels = failed
        store.segment_bias_metrics_segment = segment_bias_metrics_segment
        store.segment_bias_metrics_protected = segment_bias_metrics_protected


class RankBiasedSegmentsStep(Step):
    def __init__(self, cutoff=0.4):
        self.cutoff = cutoff

    def execute(self, log: Logger, pipeline, **kwargs) -> None:
        _record_thresholds(pipeline, self, ("cutoff",))
        try:
            differences = pipeline.store.segment_bias_metrics
        except AttributeError:
            log.exception(
                "There is no segment_bias_metrics in pipeline.store during the execution of the RankBiasedSegmentsStep"
            )
            return
        pipeline.store.biased_segment_labels = flag_biased_groups(differences, self.cutoff)


class _SegmentResampling(Step):
    """What the three repair steps share: resample each chosen segment, join the segments'
    rows into a new training split and append the repaired dataset to the store."""

    TAG = ""

    def _repair_rows(self, log: Logger, pipeline) -> Optional[Tuple[Any, np.ndarray, np.ndarray, np.ndarray]]:
        dataset = pipeline.store.dataset
        if dataset.number_of_training_samples <= 0:
            log.error(_NO_TRAINING_ROWS_TO_REPAIR.format(step=type(self).__name__))
            return None
        return (dataset, *_analysis_rows(dataset))

    def _resample(self, pipeline, bias_params, rows, mask, parts, rep_indx, key) -> None:
        features, target, protected = rows
        resampled = resample_group(
            features[mask],
            target[mask],
            protected[mask],
            bias_params.positive_outcome_label,
            bias_params.negative_outcome_label,
            bias_params.privileged,
            bias_params.unprivileged,
            self.ratio_resample,
            pipeline.random_seed,
        )
        for part, values in zip(parts, resampled[:3]):
            part.append(values)
        rep_indx[key] = resampled[3]

    def _publish(self, pipeline, dataset, parts, rep_indx) -> None:
        rep_x, rep_y, rep_protected = (np.concatenate(part, axis=0) for part in parts)
        repaired = make_repaired_dataset(
            parent_dataset=dataset,
            x_train_r=pd.DataFrame(rep_x, columns=dataset.feature_names),
            y_train_r=pd.DataFrame(rep_y, columns=[dataset.target_name]).squeeze(),
            protected_train_r=pd.DataFrame(rep_protected, columns=[dataset.protected_name]).squeeze(),
            x_valid_r=dataset.features_validation,
            y_valid_r=dataset.target_validation,
            protected_valid_r=dataset.protected_validation,
            x_test_r=dataset.features_testing,
            y_test_r=dataset.target_testing,
            protected_test_r=dataset.protected_testing,
            col=dataset.col,
            name=type(self).__name__,
        )
        pipeline.store.set_default("repaired_datasets", [])
        pipeline.store.repaired_datasets.append(repaired)
        pipeline.store.resampling_indx = rep_indx


class _StoreSegmentResampling(_SegmentResampling):
    LIST_MESSAGE = ""
    MASK_MESSAGE = ""
    LOG_SEGMENTS = False

    def __init__(self, ratio_resample=1, feature_list=None):
        self.ratio_resample = ratio_resample
        self.feature_list = feature_list

    def _labels_from_store(self, store) -> List[Any]:
        raise NotImplementedError

    def execute(self, log: Logger, pipeline, **kwargs) -> None:
        _record_thresholds(pipeline, self, ("ratio_resample",))
        pipeline.add_tag(self.TAG)
        store = pipeline.store
        bias_params = store.bias_params
        labels = self.feature_list
        if labels is None:
            # Read on every run: the constructor's None means "the store's segments as they now are".
            try:
                labels = self._labels_from_store(store)
            except AttributeError:
                log.exception(self.LIST_MESSAGE)
                return
        parts: Tuple[list, list, list] = ([], [], [])
        rep_indx: Dict[Any, tuple] = {}
        if self.LOG_SEGMENTS:
            log.info("Biased Segments = " + str(labels))
        chosen = self._repair_rows(log, pipeline)
        if chosen is None:
            return
        dataset, *rows = chosen
        for label in labels:
            try:
                mask = store.segment_masks[label]
            except AttributeError:
                log.exception(self.MASK_MESSAGE)
                continue
            self._resample(pipeline, bias_params, rows, mask, parts, rep_indx, label)
        self._publish(pipeline, dataset, parts, rep_indx)


class ResampleBiasedSegmentsStep(_StoreSegmentResampling):
    TAG = "Repair - Resample biased groups"
    LIST_MESSAGE = (
        "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during step "
        "ResampleBiasedSegmentsStep"
    )
    MASK_MESSAGE = (
        "Failed to resample segment during ResampleBiasedSegmentsStep because there is no "
        "mask to define it in pipeline.store.segment_masks[seg]"
    )
    LOG_SEGMENTS = True

    def _labels_from_store(self, store) -> List[Any]:
        return store.biased_segment_labels


class ResampleUnbiasedSegmentsStep(_StoreSegmentResampling):
    TAG = "Repair - Resample unbiased groups"
    LIST_MESSAGE = (
        "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of "
        "biased segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep"
    )
    MASK_MESSAGE = (
        "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to define it in "
        "pipeline.store.segment_masks[seg]"
    )

    def _labels_from_store(self, store) -> List[Any]:
        all_labels = store.all_segment_labels
        biased = set(store.biased_segment_labels)
        # The difference in the order of all_segment_labels, so runs are repeatable.
        return list(dict.fromkeys(label for label in all_labels if label not in biased))


def resample_group(data, label, protected, positive_outcome, negative_outcome, privileged, unprivileged, ratio,
                   random_seed):
    is_privileged = np.isin(protected, privileged)
    is_unprivileged = np.isin(protected, unprivileged)
    is_positive = label == positive_outcome
    is_negative = label == negative_outcome
    cells = (
        is_unprivileged & is_positive,
        is_privileged & is_positive,
        is_unprivileged & is_negative,
        is_privileged & is_negative,
    )
    counts = [int(np.count_nonzero(cell)) for cell in cells]

    def target_size(unprivileged_count: int, privileged_count: int) -> int:
        smallest, largest = min(unprivileged_count, privileged_count), max(unprivileged_count, privileged_count)
        return int(smallest * (1 - ratio) + largest * ratio)

    sizes = (target_size(counts[0], counts[1]), target_size(counts[2], counts[3]))
    rng = np.random.default_rng(seed=random_seed)
    positions = [cell.nonzero()[0] for cell in cells]
    drawn = []
    for outcome, size in enumerate(sizes):
        unprivileged_rows, privileged_rows = positions[2 * outcome], positions[2 * outcome + 1]
        if size > 0 and len(unprivileged_rows) and len(privileged_rows):
            drawn.append(rng.choice(unprivileged_rows, size=size, replace=True))
            drawn.append(rng.choice(privileged_rows, size=size, replace=True))
        else:
            drawn.extend((unprivileged_rows, privileged_rows))
    samples = tuple(drawn)
    return (
        np.concatenate([data[rows] for rows in samples], axis=0),
        np.concatenate([label[rows] for rows in samples], axis=0),
        np.concatenate([protected[rows] for rows in samples], axis=0),
        samples,
    )


_SPLITS = ("x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid", "x_test", "y_test",
           "protected_test")


def _derived_dataset(parent_dataset, splits: Sequence[Any], col, name, **options) -> BiasPandasDataset:
    """A pandas bias dataset of new splits (features, target and protected values of the training,
    validation and test parts, in that order) that carries on its parent's history."""
    return BiasPandasDataset(**dict(zip(_SPLITS, splits)), col=col, history=parent_dataset.history, name=name,
                             **options)


def make_repaired_dataset(parent_dataset, x_train_r, y_train_r, protected_train_r, x_valid_r, y_valid_r,
                          protected_valid_r, x_test_r, protected_test_r, y_test_r, col, name):
    splits = (x_train_r, y_train_r, protected_train_r, x_valid_r, y_valid_r, protected_valid_r, x_test_r, y_test_r,
              protected_test_r)
    return _derived_dataset(parent_dataset, splits, col, name, protected_name=parent_dataset.protected_name)


class ResampleCustomSegmentsStep(_SegmentResampling):
    TAG = "Repair - Resample user-defined groups"

    def __init__(self, ratio_resample=1, segment_masks=None):
        self.ratio_resample = ratio_resample
        self.segment_masks = segment_masks

    def execute(self, log: Logger, pipeline, **kwargs) -> None:
        _record_thresholds(pipeline, self, ("ratio_resample",))
        pipeline.add_tag(self.TAG)
        bias_params = pipeline.store.bias_params
        parts: Tuple[list, list, list] = ([], [], [])
        rep_indx: Dict[Any, tuple] = {}
        chosen = self._repair_rows(log, pipeline)
        if chosen is None:
            return
        dataset, *rows = chosen
        for name, mask in self.segment_masks.items():
            if len(mask) != len(rows[0]):
                log.warning("Length of mask for segment is shorter than the length of the training dataset")
                continue
            self._resample(pipeline, bias_params, rows, np.asarray(mask, dtype=bool), parts, rep_indx, name)
        if not parts[0]:
            return
        self._publish(pipeline, dataset, parts, rep_indx)


class FitRepairedModelStep(Step):
    """Fit the model to a repaired dataset in the pipeline store."""

    def __init__(self, repaired_dataset_index=None, repaired_dataset_id=None, refit=True):
        self.repaired_dataset_index = repaired_dataset_index
        self.repaired_dataset_id = repaired_dataset_id
        self.refit = refit

    def execute(self, log: Logger, pipeline, **kwargs) -> None:
        try:
            datasets = pipeline.store.repaired_datasets
        except AttributeError:
            log.exception(
                "No repaired datasets are available in the pipeline store for the FitRepairedModelStep"
            )
            return
        try:
            dataset = _chosen_repaired_dataset(datasets, self.repaired_dataset_index, self.repaired_dataset_id)
        except IndexError:
            log.exception("There were no repaired datasets available")
            return
        model = pipeline.get_model()
        if model.model_fitted and not self.refit:
            return
        log.info("Refitting model" if model.model_fitted else "Fitting model")
        model.fit(dataset.features_training, dataset.target_training.to_numpy())


class CalculateRepairedMetricsStep(Step):
    def __init__(self, repaired_dataset_index=None, repaired_dataset_id=None, pred=None, step_metrics: List = None):
        self.repaired_dataset_index = repaired_dataset_index
        self.repaired_dataset_id = repaired_dataset_id
        self.pred = pred
        self.step_metrics = step_metrics

    def execute(self, log: Logger, pipeline, **kwargs) -> None:
        message = " There is no repaired dataset available for CalculateRepairedMetricsStep"
        try:
            datasets = pipeline.store.repaired_datasets
            dataset = _chosen_repaired_dataset(datasets, self.repaired_dataset_index, self.repaired_dataset_id)
        except (AttributeError, IndexError):
            log.exception(message)
            return
        # Predicted on every run: a newer repaired dataset or a refit model is never measured with
        # the predictions of an earlier run.
        pred = self.pred if self.pred is not None else predict_as_fitted(pipeline.model, dataset.features_validation)
        metrics = pipeline.metrics if not self.step_metrics else list(dict.fromkeys([*pipeline.metrics, *self.step_metrics]))
        lists = _measure_metrics(
            metrics,
            pred,
            dataset.target_validation,
            dataset.protected_validation,
            dataset.features_validation,
            pipeline.store.bias_params,
        )
        _store_metric_lists(pipeline, *lists)
        log.info("Computed metrics for the repaired dataset")


class CalculatePipelineChangeStatsStep(Step):
    def __init__(self, baseline_pipeline=None, metrics: List = None):
        self.metrics = metrics if metrics else [predictions_changed]
        self.baseline_pipeline = baseline_pipeline

    def execute(self, log: Logger, pipeline, **kwargs) -> None:
        store = pipeline.store
        try:
            datasetf = store.repaired_datasets[-1]
        except IndexError:
            log.exception("There are no repaired datasets to compare to the initial dataset")
            return
        predf = _validation_predictions(log, pipeline, datasetf, *_ON_REPAIRED)
        if predf is None:
            return
        baseline = _baseline_predictions(log, self.baseline_pipeline)
        if baseline is None:
            return
        predi = baseline[1]
        if len(predi) != len(predf):
            raise IndexError(
                "The length of the array with model predictions for the baseline pipeline validation dataset is "
                "different than the length of the array with model predictions for the pipeline validation dataset. "
                "The two arrays with predictions cannot be compared"
            )
        for metric in self.metrics:
            bias_params = store.bias_params
            compare_valid_pred = metric(
                predi=predi,
                predf=predf,
                positive_outcome_label=bias_params.positive_outcome_label,
                negative_outcome_label=bias_params.negative_outcome_label,
            )
            store.compared_pred_metrics = compare_valid_pred
            log.info("Compare pipeline predictions", compare_valid_pred)


# What the comparisons log when they fit a model, and when there is none to fit.
_ON_REPAIRED = ("Fitting model on the repaired dataset", "The pipeline does not have an available model")
_ON_BASELINE = ("Fitting model on the baseline pipeline dataset", "There is no model available for the baseline pipeline")


def _validation_predictions(log: Logger, pipeline, dataset, fitting_message: str, missing_message: str):
    """The pipeline's model's predictions on the dataset's validation rows, the model fitted on the
    training rows first when it is not fitted yet; None (after logging ``missing_message``) when the
    pipeline, its model or the rows are missing."""
    try:
        model = pipeline.get_model()
        if not model.model_fitted:
            log.info(fitting_message)
            fit_unfitted(model, dataset.features_training, dataset.target_training.to_numpy())
    except AttributeError:
        log.exception(missing_message)
        return None
    return predict_as_fitted(model, dataset.features_validation)


def _baseline_predictions(log: Logger, pipeline):
    """The baseline run's dataset and its model's predictions on the validation rows; None (after
    logging) when the run, its dataset, its model or the rows are missing."""
    try:
        dataset = pipeline.store.dataset
    except AttributeError:
        log.exception("There is no dataset available for the baseline pipeline")
        return None
    pred = _validation_predictions(log, pipeline, dataset, *_ON_BASELINE)
    return None if pred is None else (dataset, pred)


class BinningStep(Step):
    def __init__(self, binning_quantiles=None):
        self.binning_quantiles = binning_quantiles if binning_quantiles else list(_DEFAULT_BINNING_QUANTILES)

    def execute(self, log: Logger, pipeline) -> None:
        dataset = pipeline.store.dataset
        feature_names = dataset.feature_names
        n = len(feature_names)
        binned = [
            np.empty((dataset.number_of_training_samples, n)),
            np.empty((dataset.number_of_validation_samples, n)),
            np.empty((dataset.number_of_testing_samples, n)),
        ]
        feature_thresholds: Dict[str, np.ndarray] = {}
        continuous = dataset.continuous_features
        if continuous is None:
            log.info("Nothing to bin, all columns have categorical data")
            return
        splits = [
            dataset.features_training.to_numpy(),
            dataset.features_validation.to_numpy(),
            dataset.features_testing.to_numpy(),
        ]
        levels = np.ascontiguousarray(self.binning_quantiles, dtype=np.float64)
        for i, name in enumerate(feature_names):
            columns = [np.asarray(split[:, i], dtype=np.float64) for split in splits]
            if name not in continuous:
                for target, column in zip(binned, columns):
                    target[:, i] = column
                continue
            reference = columns[0] if len(columns[0]) > 0 else columns[1]
            # Missing values take no part in the edges and stay missing in every split.
            present = np.ascontiguousarray(reference[~np.isnan(reference)])
            edges = _histogram_kernels.quantiles(present, levels)
            feature_thresholds[name] = edges
            for target, column in zip(binned, columns):
                target[:, i] = _histogram_kernels.bin_numbers_right(column, edges)
        col = {
            "features_col": feature_names,
            "cat_col": dataset.categorical_features,
            "cont_col": continuous,
        }
        frames = [pd.DataFrame(values, columns=feature_names) for values in binned]
        pipeline.store.binned_dataset = make_binned_dataset(
            dataset,
            frames[0],
            dataset.target_training,
            dataset.protected_training,
            frames[1],
            dataset.target_validation,
            dataset.protected_validation,
            frames[2],
            dataset.target_testing,
            dataset.protected_testing,
            col,
            None,
        )
        pipeline.store.feature_thresholds = feature_thresholds


def make_binned_dataset(parent_dataset, x_train_b, y_train_b, protected_train_b, x_valid_b, y_valid_b,
                        protected_valid_b, x_test_b, y_test_b, protected_test_b, col, name):
    splits = (x_train_b, y_train_b, protected_train_b, x_valid_b, y_valid_b, protected_valid_b, x_test_b, y_test_b,
              protected_test_b)
    return _derived_dataset(parent_dataset, splits, col, name)


class NearestNeighborsStep(Step):
    def __init__(self, n_neighbors=10, scale_data=True):
        self.nr_neighbors = n_neighbors
        self.scale_data = scale_data

    def execute(self, log: Logger, pipeline) -> None:
        from sklearn.neighbors import NearestNeighbors
        from sklearn.preprocessing import StandardScaler

        try:
            thresholds = pipeline.store.thresholds
        except AttributeError:
            pipeline.store.thresholds = thresholds = []
        thresholds.extend([("NearestNeighborsStep", "scale_data", self.scale_data)])
        dataset = pipeline.store.dataset
        try:
            rows = dataset.features_training.to_numpy()
        except AttributeError:
            log.exception("No dataset available at pipeline.store.dataset for NearestNeighborsStep")
            return
        if self.scale_data:
            rows = StandardScaler().fit(rows).transform(rows)
        search = NearestNeighbors(n_neighbors=self.nr_neighbors, algorithm="ball_tree").fit(rows)
        distances, indices = search.kneighbors(rows)
        pipeline.store.nearest_neighbors = {"indxs": indices, "distances": distances}


_PROFILE_COLUMNS = [
    "segment",
    "feature_name",
    "feature_all_statistic",
    "feature_segment_statistic",
    "feature_segment_index",
    "feature_index_ranking",
    "comparison_with_average",
    "group_volume",
]
_TOP5_COLUMNS = [
    "segment",
    "feature_name",
    "feature_segment_statistic",
    "feature_segment_index",
    "comparison_with_average",
    "group_volume",
]


def _profile_index(segment_statistic: float, all_statistic: float) -> float:
    """The segment's statistic against the population's, 100 for equal, truncated toward zero."""
    divisor = all_statistic if all_statistic != 0 else 0.1
    index = 100 * (1 + (segment_statistic - all_statistic) / divisor)
    return int(index) if math.isfinite(index) else math.nan


class ProfilerStep(Step):
    def __init__(self, descriptive_metric=np.mean, index_threshold=20, limited_features_threshold=0.2,
                 group_threshold=1000):
        self.descriptive_metric = descriptive_metric
        self.index_threshold = index_threshold
        self.limited_features_threshold = limited_features_threshold
        self.group_threshold = group_threshold

    def execute(self, log: Logger, pipeline) -> None:
        _record_thresholds(
            pipeline, self, ("descriptive_metric", "index_threshold", "limited_features_threshold", "group_threshold")
        )
        entropy_failed: List[Tuple[Any, str]] = []
        relative_entropy_failed: List[Tuple[Any, str]] = []
        rows: List[tuple] = []
        upper, lower = 100 + self.index_threshold, 100 - self.index_threshold
        store = pipeline.store
        dataset = store.dataset
        (features,) = _analysis_rows(dataset, with_protected=False)[:1]
        feature_names = dataset.feature_names
        all_statistics = [self.descriptive_metric(features[:, i]) for i in range(len(feature_names))]
        for label, mask in store.segment_masks.items():
            segment = features[mask]
            group_volume = len(segment)
            for i, name in enumerate(feature_names):
                whole, part = features[:, i], segment[:, i]
                _check_entropies(label, name, whole, part, entropy_failed, relative_entropy_failed)
                all_statistic = all_statistics[i]
                segment_statistic = self.descriptive_metric(part)
                index = _profile_index(segment_statistic, all_statistic)
                if index > upper:
                    comparison = "above_average"
                elif index < lower:
                    comparison = "below_average"
                else:
                    comparison = "within_avg_interval"
                rows.append(
                    (label, name, all_statistic, segment_statistic, index, abs(index - 100), comparison, group_volume)
                )
        profile = pd.DataFrame(rows, columns=_PROFILE_COLUMNS)
        profile["rank_index"] = profile.groupby(["segment"])["feature_index_ranking"].rank(ascending=False)
        differences = store.segment_bias_metrics
        if differences:
            bias = pd.DataFrame.from_dict(differences, orient="index")
            bias["segment"] = bias.index
            profile = profile.merge(bias, how="outer", left_on=["segment"], right_on=["segment"])
            profile = profile.rename(columns={0: "equal_opp_diff"})
        else:
            profile["equal_opp_diff"] = np.nan
        profile["limited_features_issue"] = np.where(
            profile["equal_opp_diff"] > self.limited_features_threshold, "limited_features_issue", "no_issue"
        )
        clean = profile.sort_values(["segment", "rank_index"], ascending=False)
        clean = clean.loc[clean["group_volume"] >= self.group_threshold]
        top5 = clean.sort_values(["segment", "rank_index"], ascending=True).groupby("segment").head(5)
        store.profiler_dataframe_clean = clean
        store.profiler_dataframe_top5 = top5[_TOP5_COLUMNS]
        store.profiler_json = clean.to_json(orient="split")
        store.profiler_json_top5 = top5.to_json(orient="records")
        store.entropy_segment_failed = entropy_failed
        store.relative_entropy_segment_failed = relative_entropy_failed


def _check_entropies(label, name, whole, part, entropy_failed, relative_entropy_failed) -> None:
    """Records the (segment, feature) pairs whose entropy, or entropy relative to the whole
    column's, cannot be computed."""
    from scipy.stats import entropy

    with np.errstate(divide="ignore", invalid="ignore"):
        try:
            segment_entropy = entropy(part)
        except Exception:
            segment_entropy = math.nan
        if not np.isfinite(segment_entropy):
            entropy_failed.append((label, name))
            relative_entropy_failed.append((label, name))
            return
        try:
            whole_entropy = entropy(whole)
        except Exception:
            whole_entropy = math.nan
    # A whole column of one value has entropy 0: relative to it, a segment's entropy is undefined.
    if not np.isfinite(whole_entropy) or whole_entropy == 0:
        relative_entropy_failed.append((label, name))


_SAMPLING_COLUMNS = [
    "segment",
    "vol_priv_pos",
    "vol_priv_neg",
    "vol_unpriv_pos",
    "vol_unpriv_neg",
    "sample_issue1",
    "sample_issue2",
    "sample_issue3",
    "group_volume",
]
_PROXY_COLUMNS = ["segment", "feature_name", "correlation", "proxy_issue", "group_volume"]
_CORR_COLUMNS = [
    "segment",
    "feature_name",
    "corr_privileged",
    "corr_unprivileged",
    "correlation_difference",
    "correlation_issue",
    "group_volume",
]
_FIXED_AGGREGATES = (
    "missing_sample",
    "low_unpriv_sample",
    "low_priv_sample",
    "skewed_priv_sample",
    "skewed_unpriv_sample",
    "low_volume_group",
    "limited_features_issue",
)
# The checks made per segment, which the debias pipeline's KPIs multiply by the segment count.
_ISSUE_CHECKS_PER_SEGMENT = 6


def _segment_cell_counts(masks: Sequence[np.ndarray], target, protected, bias_params) -> np.ndarray:
    """Per segment: rows, privileged positive, privileged negative, unprivileged positive and
    unprivileged negative rows (outcome = the true label), counted in one native pass."""
    n = len(target)
    is_positive = target == bias_params.positive_outcome_label
    is_negative = target == bias_params.negative_outcome_label
    is_privileged = np.isin(protected, bias_params.privileged)
    is_unprivileged = np.isin(protected, bias_params.unprivileged)
    cells = (
        (is_privileged & is_positive).astype(np.uint8)
        | ((is_privileged & is_negative).astype(np.uint8) << 1)
        | ((is_unprivileged & is_positive).astype(np.uint8) << 2)
        | ((is_unprivileged & is_negative).astype(np.uint8) << 3)
    )
    stacked = np.empty((len(masks), n), dtype=np.uint8)
    for row, mask in enumerate(masks):
        mask = np.asarray(mask, dtype=bool)
        if mask.shape != (n,):
            raise IndexError(
                f"boolean index did not match indexed array along dimension 0; dimension is {n} but corresponding "
                f"boolean dimension is {len(mask)}"
            )
        stacked[row] = mask
    counts = _cell_kernels.cell_counts(np.ascontiguousarray(cells), stacked.reshape(-1), len(masks))
    return counts.reshape(len(masks), 5)


def _numeric_side(values: np.ndarray) -> np.ndarray:
    """Values for a numeric association measure: text categories become their positions in sorted
    order (a binary text side becomes 0/1)."""
    if values.dtype.kind in "iuf":
        return values
    if values.dtype == object:
        try:
            return values.astype(np.float64)
        except (TypeError, ValueError):
            pass
    missing = pd.isna(values)
    categories = sorted({value for value in values[~missing]}, key=lambda v: (str(type(v)), v))
    codes = {category: float(position) for position, category in enumerate(categories)}
    return np.array([math.nan if m else codes[value] for value, m in zip(values, missing)], dtype=np.float64)


def _measure_features(choices: Sequence[Tuple[Callable, bool]], columns: Sequence[np.ndarray], other: np.ndarray,
                      names: Sequence[str]) -> List[float]:
    """The association of every feature column with ``other`` by its chosen measure: for a
    categorical feature measure(feature, other), else measure(other, feature). Features that share
    a measure and an argument order go through one columns call."""
    values: List[float] = [math.nan] * len(names)
    groups: Dict[Tuple[Callable, bool], List[int]] = {}
    for i, choice in enumerate(choices):
        groups.setdefault(choice, []).append(i)
    for (measure, categorical), positions in groups.items():
        keys = [str(i) for i in positions]
        features = {str(i): columns[i] for i in positions}
        if categorical:
            left, right = features, {key: other for key in keys}
        else:
            numeric_other = _numeric_side(other)
            left, right = {key: numeric_other for key in keys}, features
        results = measure_columns(measure, left, right, keys)
        for i, key in zip(positions, keys):
            result = results[key]
            value = getattr(result, "value", result)
            values[i] = math.nan if value is None else float(value)
    return values


class _AssociationChecks(AssociationMeasures, Step):
    """A bias step that checks features for proxies of the protected attribute and for correlation
    with the target: both checks' thresholds, the smallest group it judges, and the measures."""

    def _keep_checks(self, proxy_threshold, correlation_threshold, group_threshold, *measures) -> None:
        self.correlation_threshold = correlation_threshold
        self.proxy_threshold = proxy_threshold
        self.group_threshold = group_threshold
        self._keep_association_measures(*measures)


class ProtectedStatsStep(_AssociationChecks):
    def __init__(self, low_priv_sample_threshold=0.8, low_unpriv_sample_threshold=0.8, priv_skew_threshold=0.2,
                 unpriv_skew_threshold=0.2, limited_features_threshold=0.2, correlation_threshold=0.2,
                 proxy_threshold=0.5, group_threshold=1000, continuous_continuous_measure=pearsons,
                 categorical_categorical_measure=cramersv, binary_continuous_measure=pointbiserial,
                 categorical_continuous_measure=rankbiserial):
        self.low_priv_sample_threshold = low_priv_sample_threshold
        self.low_unpriv_sample_threshold = low_unpriv_sample_threshold
        self.priv_skew_threshold = priv_skew_threshold
        self.unpriv_skew_threshold = unpriv_skew_threshold
        self.limited_features_threshold = limited_features_threshold
        self._keep_checks(proxy_threshold, correlation_threshold, group_threshold, continuous_continuous_measure,
                          categorical_categorical_measure, binary_continuous_measure, categorical_continuous_measure)

    def execute(self, log: Logger, pipeline) -> None:
        store = pipeline.store

        def get_proxy_measure(afeature):
            overrides = store.get("measure_dict", None)
            if overrides is not None and afeature in overrides["proxy"]:
                return overrides["proxy"][afeature]
            if afeature in store.dataset.continuous_features:
                if len(pd.unique(store.dataset.protected_training.to_numpy())) <= 2:
                    return self.binary_continuous_measure
                return self.categorical_continuous_measure
            return self.categorical_categorical_measure

        def get_correlation_measure(afeature):
            overrides = store.get("measure_dict", None)
            if overrides is not None and afeature in overrides["correlation"]:
                return overrides["correlation"][afeature]
            dataset = store.dataset
            if afeature in dataset.continuous_features and not dataset.target_categorical:
                return self.continuous_continuous_measure
            if afeature in dataset.categorical_features and dataset.target_categorical:
                return self.categorical_categorical_measure
            if dataset.target_categorical and len(pd.unique(dataset.target)) == 2:
                return self.binary_continuous_measure
            return self.categorical_continuous_measure

        _record_thresholds(
            pipeline,
            self,
            (
                "group_threshold",
                "low_priv_sample_threshold",
                "low_unpriv_sample_threshold",
                "priv_skew_threshold",
                "unpriv_skew_threshold",
                "correlation_threshold",
                "limited_features_threshold",
                "proxy_threshold",
            ),
        )
        threshold_dict = {
            "missing_sample": (0.0, 0.0),
            "low_unpriv_sample": (0.0, self.low_unpriv_sample_threshold),
            "low_priv_sample": (0.0, self.low_priv_sample_threshold),
            "skewed_priv_sample": (0.0, self.priv_skew_threshold),
            "skewed_unpriv_sample": (0.0, self.unpriv_skew_threshold),
            "proxy_issue": (0.0, self.proxy_threshold),
            "correlation_issue": (0.0, self.correlation_threshold),
            "low_volume_group": (self.group_threshold, np.inf),
            "limited_features_issue": (0.0, self.limited_features_threshold),
        }
        issue_aggregate = {name: IssueAggregate(name=name) for name in _FIXED_AGGREGATES}
        for name, aggregate in issue_aggregate.items():
            pipeline.add_aggregate_issue(aggregate)
            aggregate.threshold = threshold_dict[name]
        sb, ib = SegmentBuilder(), IssueBuilder()
        adataset = store.dataset
        segment_data, segment_target, segment_protected = _analysis_rows(adataset)
        labels = list(store.segment_masks.keys())
        masks = [np.asarray(store.segment_masks[label], dtype=bool) for label in labels]
        counts = _segment_cell_counts(masks, segment_target, segment_protected, store.bias_params)

        def raise_issue(name, label, aggregate_name=None, **extra):
            ib.reset().add_issue_name(name).add_threshold(threshold_dict[name])
            if "feature" in extra:
                ib.add_feature_name(extra["feature"])
            ib.add_segment(label)
            if "measure" in extra:
                ib.add_measure(*extra["measure"])
            if "metric" in extra:
                ib.add_metric(*extra["metric"])
            return ib.build()

        def found(name, label, aggregate=None, **extra):
            issue = raise_issue(name, label, **extra)
            (aggregate or issue_aggregate[name]).add_issue_found(issue)
            pipeline.add_issue(issue)

        # Segments and their volumes.
        for label, mask, row in zip(labels, masks, counts):
            segment = (
                sb.reset().add_name(label).add_business_rule(store.segment_business_rules[label]).add_mask(
                    store.segment_masks[label]).build()
            )
            pipeline.add_segment(segment)
            if row[0] < self.group_threshold:
                found("low_volume_group", label)
            else:
                issue_aggregate["low_volume_group"].add_issue_tested()

        # Sample checks.
        sampling_data = []
        for label, row in zip(labels, counts):
            group_volume, priv_pos, priv_neg, unpriv_pos, unpriv_neg = (int(value) for value in row)
            volume_priv, volume_unpriv = priv_neg + priv_pos, unpriv_neg + unpriv_pos
            any_missing = 0 in (priv_pos, priv_neg, unpriv_pos, unpriv_neg)
            if any_missing:
                sample_issue1 = sample_issue2 = sample_issue3 = "missing_sample"
                found("missing_sample", label)
            else:
                sample_issue1 = "no_issue"
                issue_aggregate["missing_sample"].add_issue_tested()
                total = volume_unpriv + volume_priv
                if volume_priv / total > self.low_unpriv_sample_threshold:
                    sample_issue2 = "low_unpriv_sample"
                    found(sample_issue2, label)
                    issue_aggregate["low_priv_sample"].add_issue_tested()
                elif volume_unpriv / total > self.low_priv_sample_threshold:
                    sample_issue2 = "low_priv_sample"
                    found(sample_issue2, label)
                    issue_aggregate["low_unpriv_sample"].add_issue_tested()
                else:
                    sample_issue2 = "no_issue"
                    issue_aggregate["low_priv_sample"].add_issue_tested()
                    issue_aggregate["low_unpriv_sample"].add_issue_tested()
                rate_priv, rate_unpriv = float(priv_pos / volume_priv), float(unpriv_pos / volume_unpriv)
                if rate_unpriv - rate_priv > self.priv_skew_threshold:
                    sample_issue3 = "skewed_priv_sample"
                    found(sample_issue3, label)
                elif rate_priv - rate_unpriv > self.unpriv_skew_threshold:
                    sample_issue3 = "skewed_unpriv_sample"
                    found(sample_issue3, label)
                else:
                    sample_issue3 = "no_issue"
                    issue_aggregate["skewed_priv_sample"].add_issue_tested()
                    issue_aggregate["skewed_unpriv_sample"].add_issue_tested()
            sampling_data.append(
                (label, priv_pos, priv_neg, unpriv_pos, unpriv_neg, sample_issue1, sample_issue2, sample_issue3,
                 group_volume)
            )
        sampling_dataframe = pd.DataFrame(sampling_data, columns=_SAMPLING_COLUMNS)
        sampling_dataframe_clean = sampling_dataframe.loc[sampling_dataframe["group_volume"] >= self.group_threshold]
        sampling_json = sampling_dataframe_clean.to_json(orient="split")

        # Proxy and correlation checks, every feature of every segment.
        feature_names = adataset.feature_names
        categorical = [name in adataset.categorical_features for name in feature_names]
        bias_params = store.bias_params

        def per_measure_aggregate(aggregates, issue_name, measure):
            key = measure.__name__
            if key not in aggregates:
                aggregates[key] = IssueAggregate(name=issue_name, measure=measure)
                pipeline.add_aggregate_issue(aggregates[key])
            return aggregates[key]

        proxy_issue_aggregates: Dict[str, IssueAggregate] = {}
        proxy_measures = [get_proxy_measure(name) for name in feature_names]
        proxy_data = []
        for label, mask, row in zip(labels, masks, counts):
            group_volume = int(row[0])
            rows = segment_data[mask]
            columns = [rows[:, i] for i in range(len(feature_names))]
            values = _measure_features(
                list(zip(proxy_measures, categorical)), columns, segment_protected[mask], feature_names
            )
            for name, measure, value in zip(feature_names, proxy_measures, values):
                aggregate = per_measure_aggregate(proxy_issue_aggregates, "proxy_issue", measure)
                if np.absolute(value) > self.proxy_threshold:
                    found("proxy_issue", label, aggregate, feature=name, measure=(measure, value))
                    verdict = "proxy_issue"
                else:
                    aggregate.add_issue_tested()
                    verdict = "no_issue"
                proxy_data.append((label, name, value, verdict, group_volume))
        proxy_dataframe = pd.DataFrame(proxy_data, columns=_PROXY_COLUMNS)
        # The strength of a proxy is its absolute association: -0.6 ranks before 0.1.
        proxy_dataframe["rank_proxy"] = (
            proxy_dataframe["correlation"].abs().groupby(proxy_dataframe["segment"]).rank(ascending=False)
        )
        proxy_dataframe = proxy_dataframe.sort_values(["segment", "rank_proxy"], ascending=True)
        proxy_dataframe_clean = proxy_dataframe.loc[proxy_dataframe["group_volume"] >= self.group_threshold]
        proxy_json = proxy_dataframe_clean.to_json(orient="split")

        correlation_issue_aggregates: Dict[str, IssueAggregate] = {}
        correlation_measures = [get_correlation_measure(name) for name in feature_names]
        is_privileged = np.isin(segment_protected, bias_params.privileged)
        is_unprivileged = np.isin(segment_protected, bias_params.unprivileged)
        choices = list(zip(correlation_measures, categorical))
        correlation_data = []
        for label, mask, row in zip(labels, masks, counts):
            group_volume = int(row[0])
            by_group = []
            for group in (is_privileged & mask, is_unprivileged & mask):
                rows = segment_data[group]
                columns = [rows[:, i] for i in range(len(feature_names))]
                by_group.append(_measure_features(choices, columns, segment_target[group], feature_names))
            for name, measure, corr_priv, corr_unpriv in zip(feature_names, correlation_measures, *by_group):
                aggregate = per_measure_aggregate(correlation_issue_aggregates, "correlation_issue", measure)
                corr_diff_unpriv_priv = np.absolute(corr_unpriv - corr_priv)
                # A difference that cannot be computed is tested, never an issue.
                if math.isnan(corr_diff_unpriv_priv) or corr_diff_unpriv_priv < self.correlation_threshold:
                    aggregate.add_issue_tested()
                    verdict = "no_issue"
                else:
                    found("correlation_issue", label, aggregate, feature=name, measure=(measure, corr_diff_unpriv_priv))
                    verdict = "correlation_issue"
                correlation_data.append(
                    (label, name, corr_priv, corr_unpriv, corr_diff_unpriv_priv, verdict, group_volume)
                )
        corr_dataframe = pd.DataFrame(correlation_data, columns=_CORR_COLUMNS)
        corr_dataframe["rank_corr_diff"] = corr_dataframe.groupby(["segment"])["correlation_difference"].rank(
            ascending=False
        )
        corr_dataframe = corr_dataframe.sort_values(["segment", "rank_corr_diff"], ascending=False)
        corr_dataframe_clean = corr_dataframe.loc[corr_dataframe["group_volume"] >= self.group_threshold]
        corr_json = corr_dataframe_clean.to_json(orient="split")

        # Bias-metric issues.
        differences = store.segment_bias_metrics
        # Built column by column so that an empty map gives an empty table (no bias-metric issues).
        keys = pd.Index(list(differences.keys()), dtype=None if differences else sampling_dataframe["segment"].dtype)
        bias_metrics_dataframe = pd.DataFrame(
            {"equal_opp_diff": np.array([math.nan if d is None else d for d in differences.values()], dtype=float)},
            index=keys,
        )
        bias_metrics_dataframe["segment"] = bias_metrics_dataframe.index
        limited = issue_aggregate["limited_features_issue"]
        for segment_label, arow in bias_metrics_dataframe.iterrows():
            d = arow["equal_opp_diff"]
            if d > self.limited_features_threshold:
                issue = raise_issue("limited_features_issue", segment_label, metric=(equal_opportunity, d))
                pipeline.add_issue(issue)
                limited.add_issue_found(issue)
            else:
                limited.metric = equal_opportunity
                limited.add_issue_tested()
        bias_metrics_dataframe["limited_features_issue"] = np.where(
            bias_metrics_dataframe["equal_opp_diff"] > self.limited_features_threshold,
            "limited_features_issue",
            "no_issue",
        )
        sampling_dataframe["group_volume_issue"] = np.where(
            sampling_dataframe["group_volume"] >= self.group_threshold, "no_volume_issue", "low_volume_group"
        )

        issues_dataframe_final = _issue_table(sampling_dataframe, bias_metrics_dataframe, corr_dataframe,
                                              proxy_dataframe)
        issues_summary = _issue_summary(issues_dataframe_final, sampling_dataframe)

        store.nr_issues_tested = _ISSUE_CHECKS_PER_SEGMENT
        store.sampling_dataframe_clean = sampling_dataframe_clean
        store.sampling_json = sampling_json
        store.proxy_dataframe_clean = proxy_dataframe_clean
        store.proxy_json = proxy_json
        store.corr_dataframe_clean = corr_dataframe_clean
        store.corr_json = corr_json
        store.issues_dataframe_final = issues_dataframe_final
        store.issues_json = issues_dataframe_final.to_json(orient="split")
        store.issues_summary = issues_summary
        store.issues__summary_json = issues_summary.to_json(orient="records")


def _features_by_segment(table: pd.DataFrame, issue_column: str) -> pd.DataFrame:
    """(segment, issue, Features) rows of the groups of ``table`` that report an issue."""
    if table.empty:
        return pd.DataFrame({"segment": table["segment"], issue_column: table[issue_column], "Features": []})
    grouped = table.groupby(["segment", issue_column])["feature_name"].apply(list).reset_index(name="Features")
    return grouped.loc[grouped[issue_column] != "no_issue"]


def _family(table: pd.DataFrame, columns: List[str], renames: Dict[str, str], keep) -> pd.DataFrame:
    family = table[columns].rename(columns=renames)
    return family.loc[keep(family["issue"])]


def _issue_table(sampling_dataframe, bias_metrics_dataframe, corr_dataframe, proxy_dataframe) -> pd.DataFrame:
    corr_issues = _features_by_segment(corr_dataframe, "correlation_issue")
    proxy_issues = _features_by_segment(proxy_dataframe, "proxy_issue")
    families = [
        _family(sampling_dataframe, ["segment", "sample_issue3"], {"sample_issue3": "issue"},
                lambda issue: issue.isin(["skewed_unpriv_sample", "skewed_priv_sample"])),
        _family(sampling_dataframe, ["segment", "group_volume_issue"], {"group_volume_issue": "issue"},
                lambda issue: issue != "no_volume_issue"),
        _family(bias_metrics_dataframe, ["segment", "limited_features_issue"], {"limited_features_issue": "issue"},
                lambda issue: issue != "no_issue"),
        _family(corr_issues, ["segment", "correlation_issue", "Features"],
                {"correlation_issue": "issue", "Features": "Features_correlation"}, lambda issue: issue != "no_issue"),
        _family(proxy_issues, ["segment", "proxy_issue", "Features"],
                {"proxy_issue": "issue", "Features": "Features_proxy"}, lambda issue: issue != "no_issue"),
    ]
    low_sample = _family(sampling_dataframe, ["segment", "sample_issue2"], {"sample_issue2": "issue"},
                         lambda issue: issue != "no_issue")
    issues = sampling_dataframe[["segment"]].merge(low_sample, how="outer", left_on=["segment"], right_on=["segment"])
    for family in families:
        issues = issues.merge(family, how="outer", left_on=["segment", "issue"], right_on=["segment", "issue"])
    for column in ("Features_correlation", "Features_proxy"):
        if column not in issues:
            issues[column] = np.nan
    issues["features"] = np.where(issues["Features_proxy"].isnull(), issues["Features_correlation"],
                                  issues["Features_proxy"])
    return issues[["segment", "issue", "features"]].sort_values(["segment", "issue"], ascending=True)


def _issue_summary(issues_dataframe_final: pd.DataFrame, sampling_dataframe: pd.DataFrame) -> pd.DataFrame:
    init = issues_dataframe_final.merge(
        sampling_dataframe[["group_volume_issue", "segment", "sample_issue1"]],
        how="outer",
        left_on=["segment"],
        right_on=["segment"],
    )
    clean = init.loc[(init["sample_issue1"] != "missing_sample") & (init["group_volume_issue"] != "low_volume_group")]
    clean = clean.explode("features")
    clean = clean.assign(features=np.where(clean["features"].isnull(), "N/A", clean["features"]))
    by_feature = (
        clean[["segment", "issue", "features"]]
        .groupby(["issue", "features"])["segment"]
        .apply(list)
        .reset_index(name="segments")
    )
    missing = issues_dataframe_final.loc[issues_dataframe_final["issue"].isin(["missing_sample", "low_volume_group"])]
    by_problem = missing.groupby(["issue"])["segment"].apply(list).reset_index(name="segments")
    summary = pd.concat([by_feature, by_problem])
    return summary.reindex(columns=["issue", "features", "segments"])


# ---------------------------------------------------------------------------------------------
# Business KPIs of the baseline and debias runs

_KPI_RATE_KEYS = (
    "percentage_fn_privileged",
    "percentage_fn_unprivileged",
    "diff_priv_unpriv_due_mislabel",
    "nr_customers_mislabeled_due_bias",
    "additional_good_customers_potential_gain",
)
_KPI_DECREASE_KEYS = (
    "decrease_in_diff_priv_unpriv_due_mislabel",
    "decrease_in_nr_customers_mislabeled_due_bias",
    "percentage_capture_additional_good_customers",
)


def _percentage(log: Logger, part: int, whole: int, group: str) -> float:
    """100 * part / whole; NaN with a warning when the group has no actual positives, so one empty
    group does not fail the whole run."""
    if whole == 0:
        log.warning(f"The {group} group has no actual positives in the validation split: its false-negative "
                    "rate is not computable")
        return math.nan
    return 100 * part / whole


def _clipped(value):
    return 0 if value < 0 else value


def _false_negative_kpis(log: Logger, pred, dataset, bias_params) -> Dict[str, Any]:
    """The five false-negative KPIs of the validation split: each group's false-negative rate, the
    gap between them and what the gap costs in customers; the last three never below 0."""
    target = np.asarray(dataset.target_validation)
    protected = np.asarray(dataset._protected_valid)
    pred = np.asarray(pred)
    actual_positive = target == bias_params.positive_outcome_label
    false_negative = actual_positive & (pred == bias_params.negative_outcome_label)
    privileged = np.isin(protected, bias_params.privileged)
    unprivileged = np.isin(protected, bias_params.unprivileged)
    mislabeled_privileged_fn = int(np.count_nonzero(false_negative & privileged))
    actual_positive_privileged = int(np.count_nonzero(actual_positive & privileged))
    mislabeled_unprivileged_fn = int(np.count_nonzero(false_negative & unprivileged))
    actual_positive_unprivileged = int(np.count_nonzero(actual_positive & unprivileged))

    percentage_fn_privileged = _percentage(log, mislabeled_privileged_fn, actual_positive_privileged, "privileged")
    percentage_fn_unprivileged = _percentage(log, mislabeled_unprivileged_fn, actual_positive_unprivileged,
                                             "unprivileged")
    diff = percentage_fn_unprivileged - percentage_fn_privileged
    customers = mislabeled_unprivileged_fn * diff / 100
    gain = 100 * customers / actual_positive_unprivileged if actual_positive_unprivileged else math.nan
    return dict(zip(_KPI_RATE_KEYS, (percentage_fn_privileged, percentage_fn_unprivileged, _clipped(diff),
                                     _clipped(customers), _clipped(gain))))


class DataPipelineKPIsStep(Step):
    def __init__(self):
        self.type = "data pipeline"

    def execute(self, log: Logger, pipeline) -> None:
        store = pipeline.store
        tags = store.tags
        kpis = store.kpis
        kpis["nr_pipelines_run"] = 1
        kpis["types_pipeline_run"] = list(set(tags))
        baseline = _baseline_predictions(log, pipeline)
        if baseline is None:
            return
        dataset, pred = baseline
        kpis.update(_false_negative_kpis(log, pred, dataset, store.bias_params))
        for key in _KPI_DECREASE_KEYS:
            kpis[key] = 0


def _relative_decrease(baseline, current):
    """The decrease from the baseline in percent of the baseline; 0 for a baseline of 0."""
    return 100 * (baseline - current) / baseline if baseline != 0 else 0


class DebiasPipelineKPIsStep(Step):
    def __init__(self):
        self.type = "debias pipeline"

    def execute(self, log: Logger, pipeline) -> None:
        store = pipeline.store
        try:
            issues_summary = store.issues_summary
        except AttributeError:
            return
        kpis = store.kpis
        kpis["nr_issues_found"] = int(sum(len(segments) for segments in issues_summary["segments"]))
        kpis["nr_issues_tested"] = store.nr_issues_tested * len(pipeline.get_identify_segment_all_labels())
        kpis["nr_pipelines_run"] = 0
        kpis["types_pipeline_run"] = list(set(store.tags))
        repaired = store.repaired_datasets
        datasetf = repaired[-1] if repaired else store.dataset
        predf = _validation_predictions(log, pipeline, datasetf, *_ON_REPAIRED)
        if predf is None:
            return
        baseline = pipeline.data_pipeline.store.kpis
        baselines = [baseline[key] for key in _KPI_RATE_KEYS[2:]]
        current = _false_negative_kpis(log, predf, datasetf, store.bias_params)
        kpis.update(current)
        for key, before, after in zip(_KPI_DECREASE_KEYS, baselines, [current[key] for key in _KPI_RATE_KEYS[2:]]):
            kpis[key] = _relative_decrease(before, after)


# ---------------------------------------------------------------------------------------------
# Target and demographic leakage

def _as_float_matrix(values: np.ndarray) -> Optional[np.ndarray]:
    try:
        return np.ascontiguousarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        return None


def _segment_associations(issue_metric, x: np.ndarray, y: np.ndarray, masks: Sequence[np.ndarray]) -> np.ndarray:
    """Segments x features table of the association of each feature with ``y`` inside each
    segment: element (0, 1) of ``issue_metric``'s result. numpy's corrcoef on numeric data is
    computed for every segment and feature in one native pass."""
    n_features = x.shape[1] if x.ndim == 2 else 0
    if issue_metric is np.corrcoef and masks:
        xf, yf = _as_float_matrix(x), _as_float_matrix(y)
        if xf is not None and yf is not None and xf.ndim == 2:
            stacked = np.stack(masks)
            flat = np.ascontiguousarray(stacked, dtype=np.uint8).reshape(-1)
            values = _fairness_kernels.masked_pearson(xf.reshape(-1), n_features, yf, flat, len(masks))
            values = values.reshape(len(masks), n_features)
            # A feature is associated over the rows that hold both it and the other variable, so a
            # missing value leaves its row out instead of making the feature's value NaN.
            y_present = ~np.isnan(yf)
            for i in range(n_features):
                present = y_present & ~np.isnan(xf[:, i])
                if present.all():
                    continue
                column_masks = np.ascontiguousarray(stacked & present, dtype=np.uint8).reshape(-1)
                column = np.ascontiguousarray(xf[:, i])
                values[:, i] = _fairness_kernels.masked_pearson(column, 1, yf, column_masks, len(masks))
            return values
    table = np.empty((len(masks), n_features), dtype=object)
    y_present = ~pd.isna(y)
    for i in range(n_features):
        present = y_present & ~pd.isna(x[:, i])
        for s, mask in enumerate(masks):
            rows = mask & present
            table[s, i] = issue_metric(x[rows, i], y[rows])[0][1]
    return table


class _LeakageStep(Step):
    """Flags, per segment and feature, an association with another variable above ``issue_threshold``."""

    ISSUE_NAME = ""
    TAG = ""
    # The dataset's variable the features are compared with ("target", "protected"), read from the
    # split in use; the results go to the store under the prefix's "_data" and "_issues" keys.
    VARIABLE = ""
    STORE_PREFIX = ""

    def __init__(self, issue_metric=np.corrcoef, issue_threshold=0.9, group_threshold=1000):
        self.issue_metric = issue_metric
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold

    def _other_variable(self, dataset, training: bool):
        return getattr(dataset, self.VARIABLE + ("_training" if training else "_validation"))

    def _publish(self, store, rows: list, issues: list) -> None:
        setattr(store, self.STORE_PREFIX + "_data", rows)
        setattr(store, self.STORE_PREFIX + "_issues", issues)

    def execute(self, log: Logger, pipeline) -> None:
        rows, aggregate = self._leakage_rows(log, pipeline)
        self._publish(pipeline.store, rows, [row for row in rows if row[3] == self.ISSUE_NAME])
        pipeline.add_aggregate_issue(aggregate)

    def _leakage_rows(self, log: Logger, pipeline) -> Tuple[list, IssueAggregate]:
        _record_thresholds(pipeline, self, ("group_threshold", "issue_threshold", "issue_metric"))
        pipeline.add_tag(self.TAG)
        name = self.ISSUE_NAME
        aggregate = IssueAggregate(name=name, threshold=(0, self.issue_threshold))
        builder = IssueBuilder()
        store = pipeline.store
        dataset = store.dataset
        training = dataset.number_of_training_samples > 0
        features = dataset.features_training if training else dataset.features_validation
        x = features.to_numpy()
        if x.ndim == 2 and x.shape[1] and _as_float_matrix(x) is None:
            # Text features, as the other variable below, enter as sorted category positions.
            x = np.column_stack([_numeric_side(x[:, i]) for i in range(x.shape[1])])
        # A text target or protected attribute (two groups named by text, say) enters the
        # correlation as its category positions in sorted order.
        y = _numeric_side(self._other_variable(dataset, training).to_numpy())
        labels = list(store.segment_masks)
        masks = [np.asarray(store.segment_masks[label], dtype=bool) for label in labels]
        for mask in masks:
            if len(mask) != len(x):
                raise IndexError(f"A segment mask covers {len(mask)} rows, the split in use has {len(x)}")
        associations = _segment_associations(self.issue_metric, x, y, masks)
        rows = []
        for s, (label, mask) in enumerate(zip(labels, masks)):
            group_volume = int(np.count_nonzero(mask))
            if group_volume < self.group_threshold:
                # Too few rows to judge: the segment's features are left untested, not passed as clean.
                log.info(f"{self.ISSUE_NAME}: segment {label} has {group_volume} rows, fewer than the "
                         f"{self.group_threshold} needed; its features are not tested.")
            # One comparison decides both the row's volume label and whether an Issue is recorded,
            # so a segment of exactly group_threshold rows is never both too small and a finding.
            large_enough = group_volume >= self.group_threshold
            group_volume_issue = "no_issue" if large_enough else "low_volume_group"
            for i, feature_name in enumerate(dataset.feature_names):
                value = associations[s, i]
                issue_name = name if np.absolute(value) > self.issue_threshold else "no_issue"
                if issue_name == name and large_enough:
                    issue = (builder.reset().add_issue_name(name).add_feature_name(feature_name).add_segment(label)
                             .add_upper_threshold(self.issue_threshold).add_measure(self.issue_metric, value).build())
                    aggregate.add_issue_found(issue)
                    pipeline.add_issue(issue)
                elif large_enough:
                    aggregate.measure = self.issue_metric
                    aggregate.add_issue_tested()
                rows.append((label, feature_name, value, issue_name, group_volume, group_volume_issue))
        return rows, aggregate


class TargetLeakageStep(_LeakageStep):
    ISSUE_NAME = "target_leakage_issue"
    TAG = "Identify Data Leakage - Target leakage"
    VARIABLE = "target"
    STORE_PREFIX = "target_leakage"


class DemographicLeakageStep(_LeakageStep):
    ISSUE_NAME = "demographic_leakage_issue"
    TAG = "Identify Data Leakage - Demographic leakage"
    VARIABLE = "protected"
    STORE_PREFIX = "demographic_leakage"

    def _publish(self, store, rows: list, issues: list) -> None:
        super()._publish(store, rows, issues)
        # Runs after the target step: the summary holds both steps' issues.
        store.issues_summary = store.target_leakage_issues + issues


# ---------------------------------------------------------------------------------------------
# Segments found by the issue decision trees

def _merge_segments(rules: Dict[str, Any], segments: Dict[str, Any]) -> None:
    """A rule seen before keeps its place (and so its label) and takes the later tree's mask."""
    for rule, mask in segments.items():
        rules[rule] = mask


class GetTreeSegmentLabelStep(_AssociationChecks):
    """Step for generating cluster labels"""

    def __init__(self, proxy_threshold=0.5, skew_threshold=0.2, correlation_threshold=0.2, group_threshold=1000,
                 max_tree_depth=5, continuous_continuous_measure=pearsons, categorical_categorical_measure=cramersv,
                 binary_continuous_measure=pointbiserial, categorical_continuous_measure=rankbiserial):
        self.skew_threshold = skew_threshold
        self.max_tree_depth = max_tree_depth
        self._keep_checks(proxy_threshold, correlation_threshold, group_threshold, continuous_continuous_measure,
                          categorical_categorical_measure, binary_continuous_measure, categorical_continuous_measure)

    def execute(self, log: Logger, pipeline) -> None:
        # The trees pull in the whole tree machinery; only this step needs them.
        from ovix_vantrel.core.algorithms.decisiontree import (
            CorrelationIssueDecisionTree,
            ProxyIssueDecisionTree,
            SkewIssueDecisionTree,
        )

        store = pipeline.store
        dataset = store.dataset
        bias_params = store.bias_params
        protected = bias_params.protected
        frame = dataset.features_training.copy()
        frame[protected] = dataset.protected_training.to_numpy()
        pipeline.add_tag("IdentifyBiasSources - group by tree segmentation")

        continuous = dataset.continuous_features
        categorical = dataset.categorical_features
        rules: Dict[str, Any] = {}
        measure_dict: Dict[str, Dict[str, Callable]] = {"proxy": {}, "correlation": {}}
        common = dict(categorical=categorical, continuous=continuous, protected=protected, encoders=store.encoder)
        measures = dict(cont_cont_measure=self.continuous_continuous_measure,
                        binary_cont_measure=self.binary_continuous_measure,
                        cat_cat_measure=self.categorical_categorical_measure,
                        cat_cont_measure=self.categorical_continuous_measure)
        groups = dict(privileged=bias_params.privileged, unprivileged=bias_params.unprivileged,
                      positive_class=bias_params.positive_outcome_label,
                      negative_class=bias_params.negative_outcome_label)
        proxy_config = dict(common, threshold=self.proxy_threshold, **measures)
        correlation_config = dict(common, threshold=self.correlation_threshold, **measures, **groups)
        skew_config = dict(common, threshold=self.skew_threshold, **groups)
        protected_values = dataset.protected_training.to_numpy()
        target_values = dataset.target_training.to_numpy()

        for feature in frame.columns:
            if feature == protected:
                continue
            log.info("Checking proxy for feature " + str(feature))
            proxy_tree = ProxyIssueDecisionTree(x=frame, y=protected_values, max_depth=self.max_tree_depth,
                                                min_samples=self.group_threshold, score_feature=feature, **proxy_config)
            log.info("Calculated proxy using " + proxy_tree.score_measure.__name__)
            measure_dict["proxy"][feature] = proxy_tree.score_measure
            log.info("Checking correlation for feature " + str(feature))
            correlation_tree = CorrelationIssueDecisionTree(x=frame, y=target_values, max_depth=self.max_tree_depth,
                                                            min_samples=self.group_threshold, score_feature=feature,
                                                            **correlation_config)
            log.info("Calculated correlation using " + correlation_tree.score_measure.__name__)
            measure_dict["correlation"][feature] = correlation_tree.score_measure
            _merge_segments(rules, proxy_tree.get_segments())
            _merge_segments(rules, correlation_tree.get_segments())

        log.info("Checking Skew")
        skew_tree = SkewIssueDecisionTree(x=frame, y=target_values, min_samples=self.group_threshold, **skew_config)
        _merge_segments(rules, skew_tree.get_segments())

        store.segmentation_function = "tree_segmentation"
        store.measure_dict = measure_dict
        if not rules:
            rules["All"] = [True] * len(frame)
        _publish_segments(store, rules)


def _publish_segments(store, rules: Dict[str, Any]) -> None:
    """Numbers the rules after the store's last segment label and merges them into the store's
    segment keys; the writes go to this store, an ancestor's label list is extended in place."""
    existing = store.get("all_segment_labels", None)
    start = existing[-1] + 1 if existing else 0
    labels = list(range(start, start + len(rules)))
    masks = dict(zip(labels, rules.values()))
    business_rules = dict(zip(labels, rules.keys()))
    old_masks = store.get("segment_masks", None)
    if old_masks is not None:
        store.segment_masks = {**old_masks, **masks}
        store.segment_business_rules = {**store.get("segment_business_rules", {}), **business_rules}
    else:
        store.segment_masks = masks
        store.segment_business_rules = business_rules
    if existing is not None:
        existing.extend(labels)
        store.all_segment_labels = existing
    else:
        store.all_segment_labels = labels
