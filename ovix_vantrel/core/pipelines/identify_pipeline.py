"""Where bias and leakage come from: the bias-source identification pipeline, which segments the
training rows and evaluates every segment for bias, and the leakage pipelines, which test every
feature of every segment for target and demographic leakage."""

from __future__ import annotations

import copy
from typing import Any, Dict, Iterable, List, Optional, Tuple

import numpy as np

from ovix_vantrel.core.issues import SegmentBuilder
from ovix_vantrel.core.measures import cramersv, pearsons, pointbiserial, rankbiserial
from ovix_vantrel.core.metrics.accuracy import accuracy, true_pos_rate
from ovix_vantrel.core.models import DefaultRandomForestClassifier
from ovix_vantrel.core.pipelines._metric_calls import AssociationMeasures
from ovix_vantrel.core.pipelines.data_pipeline import FITTED_MODEL_WARNING
from ovix_vantrel.core.pipelines.pipeline import Pipeline
from ovix_vantrel.core.pipelines.pipeline_steps.leakage_steps import (
    AbstractCustomMetricLeakageStep,
    DemographicCustomMetricLeakageStep,
    TargetCustomMetricLeakageStep,
)
from ovix_vantrel.core.pipelines.steps import (
    DemographicLeakageStep,
    FitSegmentStep,
    GetGroupLabelStep,
    GetTreeSegmentLabelStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
    TargetLeakageStep,
)
from ovix_vantrel.core.store import Store

__all__ = [
    "BIAS_SOURCE_THRESHOLDS",
    "IdentifyBiasSources",
    "IdentifyDemographicLeakagePipeline",
    "IdentifyLeakagePipeline",
    "IdentifyTargetLeakagePipeline",
]

# The issue bounds the default steps of the bias-source pipelines apply, for the user to read.
BIAS_SOURCE_THRESHOLDS: Dict[str, Tuple[float, float]] = {
    "proxy_issue": (0.0, 0.5),
    "correlation_issue": (0.0, 0.2),
    "skew_threshold": (0.0, 0.2),
    "limited_features_threshold": (0.0, 0.2),
    "sampling_threshold": (0.8, 1.0),
}
METRIC_KEYS = ("computed_metrics", "protected_metrics", "diff_metrics")
# What a segmenting step leaves in the store; a run that segments starts from none of it.
SEGMENT_KEYS = (("segment_masks", dict), ("segment_business_rules", dict), ("all_segment_labels", list))
LEAKAGE_TAG = "IdentifyDataLeakage"


def identify_store(pipeline: Optional[Pipeline], store: Optional[Store]) -> Store:
    """The given store, else one that reads through to the parent pipeline's store; with the metric
    mappings seeded where none is reachable."""
    if not store:
        store = Store(parent_store=pipeline.store) if pipeline else Store()
    for key in METRIC_KEYS:
        store.set_default(key, {})
    return store


def take_parent_model(pipeline: Pipeline) -> None:
    """The model of the running parent replaces the pipeline's own, and that of every step that
    works with a model, so segments are measured with the model under evaluation."""
    parent = pipeline.parent
    if parent is None or not hasattr(parent, "model"):
        return
    pipeline.log.info("Using parent model")
    pipeline.model = parent.model
    for step in pipeline.steps or ():
        if hasattr(step, "model"):
            step.model = parent.model


def warn_when_fitted(pipeline: Pipeline) -> None:
    if pipeline.model.model_fitted:
        pipeline.log.info(FITTED_MODEL_WARNING)


class IdentifyGetters:
    """Result getters of the identify pipelines; each reads the current store, parents included."""

    store: Store

    def get_debias_params_by_key(self, key: str) -> Any:
        """used to return bias params artefacts logged by Name"""
        return getattr(self.store.bias_params, key, None)

    def get_debias_params_all(self) -> Any:
        """used to return all bias params artefacts in project"""
        return self.store.bias_params

    def get_issues(self) -> Any:
        return self.store.issues_summary

    def get_profile(self) -> Any:
        return self.store.profiler_dataframe_top5

    def get_dataset(self) -> Any:
        return self.store.dataset


class BiasSourceOperations(IdentifyGetters):
    """What the two bias-source pipelines share besides their steps."""

    @classmethod
    def from_debias_pipeline(cls, debias_pipeline, identify_model=None, **kwargs):
        """Create a new identify pipeline from a debias pipeline
        :param debias_pipeline: The debias pipeline
        :type debias_pipeline: DebiasPipeline instance
        :param kwargs: Additional keyword arguments for creating the Identify pipeline.
        """
        store = Store(parent_store=debias_pipeline.store)
        store.dataset = debias_pipeline.store.repaired_datasets[-1]
        if identify_model is None:
            identify_model = DefaultRandomForestClassifier()
        return cls(pipeline=debias_pipeline.data_pipeline, identify_model=identify_model, store=store, **kwargs)

    def auto_debias(self) -> None:
        """Default place to generate the default debias pipeline"""

    def run(self) -> None:
        take_parent_model(self)
        super().run()


class IdentifyBiasSources(AssociationMeasures, BiasSourceOperations, Pipeline):
    """Pipeline segments the training dataset and evaluates each segment for bias"""

    TYPE = "identify"

    def __init__(self, pipeline: Optional[Pipeline] = None, identify_model=None, train_model_segment: bool = False,
                 nr_groups: Optional[int] = None, cluster_labels=None, group_def: Optional[List[str]] = None,
                 steps: Optional[list] = None, store: Optional[Store] = None, fit_metrics: Optional[list] = None,
                 bias_metric=None, cutoff: float = 0.4, random_seed: int = 4,
                 continuous_continuous_measure=pearsons, categorical_categorical_measure=cramersv,
                 binary_continuous_measure=pointbiserial, categorical_continuous_measure=rankbiserial,
                 min_cluster_size: float = 1000, **kwargs):
        """
        :param pipeline: A pipeline with a dataset in the store that can be used
        to compute segment labels and identify bised groups
        :type pipeline: Pipeline object
        :param identify_model: The model used to identify biased groups
        :type identify_model: Model object
        """
        self.model = identify_model if identify_model else DefaultRandomForestClassifier()
        self.fit_metrics = fit_metrics if fit_metrics else [accuracy]
        self.bias_metric = bias_metric if bias_metric else true_pos_rate
        self.random_seed = random_seed
        self._keep_association_measures(continuous_continuous_measure, categorical_categorical_measure,
                                        binary_continuous_measure, categorical_continuous_measure)
        self.thresholds = copy.deepcopy(BIAS_SOURCE_THRESHOLDS)
        if not steps:
            steps = [
                GetGroupLabelStep(group_def=group_def if group_def else ["unsupervised", "feature_level"],
                                  nr_groups=nr_groups, cluster_labels=cluster_labels),
                FitSegmentStep(model=self.model, fit_metrics=self.fit_metrics, bias_metric=self.bias_metric,
                               train_model_segment=train_model_segment),
                RankBiasedSegmentsStep(cutoff=cutoff),
                ProfilerStep(descriptive_metric=np.mean, index_threshold=20, limited_features_threshold=0.2,
                             group_threshold=1000),
                ProtectedStatsStep(low_priv_sample_threshold=0.8, low_unpriv_sample_threshold=0.8,
                                   priv_skew_threshold=0.2, unpriv_skew_threshold=0.2,
                                   limited_features_threshold=0.2, correlation_threshold=0.2, proxy_threshold=0.5,
                                   group_threshold=min_cluster_size,
                                   continuous_continuous_measure=continuous_continuous_measure,
                                   categorical_categorical_measure=categorical_categorical_measure,
                                   binary_continuous_measure=binary_continuous_measure,
                                   categorical_continuous_measure=categorical_continuous_measure),
            ]
        store = identify_store(pipeline, store)
        super().__init__(steps=steps, store=store, parent_pipeline=pipeline, **kwargs)
        warn_when_fitted(self)

    def get_algorithm_class_name(self) -> Optional[str]:
        # The own model is only the identify model; users are shown the model under evaluation.
        parent = self.parent
        return parent.get_algorithm_class_name() if parent is not None else None


class LeakagePipeline(IdentifyGetters, Pipeline):
    """Pipeline evaluates the training dataset for feature leakage:
    - target leaking into a feature used by the model
    - demographics leaked into a feature used by the model
    - option for the user to segment the data prior to checking for leakage
    :param pipeline: A pipeline with a dataset in the store
    :type pipeline: Pipeline object
    :param issue_metric: The metric used to define the issue
    :type issue_metric: numpy correlation coefficient by default
    :param nr_groups: The number of groups to segment the data into
    :type nr_groups: int, Default = None
    """

    TYPE = "identify-feature-leak"

    def _construct(self, pipeline: Optional[Pipeline], steps: list, store: Optional[Store], kwargs: Dict) -> None:
        super().__init__(steps=steps, store=identify_store(pipeline, store), parent_pipeline=pipeline, **kwargs)
        self.add_tag(LEAKAGE_TAG)

    def run(self) -> None:
        take_parent_model(self)
        self._start_fresh()
        super().run()
        self.save_segments()

    def _start_fresh(self) -> None:
        """A run reports its own findings only: the issue summary starts empty, and when the run makes
        its own segments, so do the segments (a reused store would otherwise test, and save, the
        segments of every earlier run again)."""
        store = self.store
        store.issues_summary = []
        if any(isinstance(step, (GetGroupLabelStep, GetTreeSegmentLabelStep)) for step in self.steps or ()):
            for key, empty in SEGMENT_KEYS:
                setattr(store, key, empty())

    def segment_tags(self, label: Any) -> set:
        raise NotImplementedError

    def save_segments(self) -> None:
        builder = SegmentBuilder()
        store = self.store
        for label, mask in store.segment_masks.items():
            segment = (builder.reset().add_name(label).add_tag(self.segment_tags(label))
                       .add_business_rule(store.segment_business_rules[label]).add_mask(mask).build())
            self.add_segment(segment)


def _group_label_step(nr_groups, cluster_labels, group_def) -> GetGroupLabelStep:
    return GetGroupLabelStep(group_def=group_def if group_def else ["cluster_level", "feature_level"],
                             nr_groups=nr_groups, cluster_labels=cluster_labels)


class IdentifyLeakagePipeline(LeakagePipeline):
    __doc__ = LeakagePipeline.__doc__

    def __init__(self, pipeline: Optional[Pipeline] = None, nr_groups: Optional[int] = None, cluster_labels=None,
                 group_def: Optional[List[str]] = None, steps: Optional[list] = None, store: Optional[Store] = None,
                 issue_metric=None, random_seed: int = 4, issue_threshold: float = 0.9,
                 group_threshold: float = 1000, **kwargs):
        self.issue_metric = issue_metric if issue_metric is not None else np.corrcoef
        self.random_seed = random_seed
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold
        if not steps:
            leakage = dict(issue_metric=self.issue_metric, issue_threshold=issue_threshold,
                           group_threshold=group_threshold)
            steps = [_group_label_step(nr_groups, cluster_labels, group_def), TargetLeakageStep(**leakage),
                     DemographicLeakageStep(**leakage)]
        self._construct(pipeline, steps, store, kwargs)

    def segment_tags(self, label: Any) -> set:
        return {self.issue_metric.__name__}

    def get_issues_all(self) -> Tuple[Any, Any]:
        return self.store.target_leakage_data, self.store.demographic_leakage_data


class CustomMetricLeakagePipeline(LeakagePipeline):
    """A leakage pipeline whose step measures each feature with the measure that fits its kind."""

    STEP_CLASS: type = AbstractCustomMetricLeakageStep

    def __init__(self, pipeline: Optional[Pipeline] = None, nr_groups: Optional[int] = None, cluster_labels=None,
                 group_def: Optional[List[str]] = None, steps: Optional[list] = None, store: Optional[Store] = None,
                 cont_cont_measure=pearsons, cat_cat_measure=cramersv, cat_cont_measure=rankbiserial,
                 binary_cont_measure=pointbiserial, random_seed: int = 4, issue_threshold: float = 0.9,
                 group_threshold: float = 1000, **kwargs):
        self.random_seed = random_seed
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold
        if not steps:
            self.label_step = _group_label_step(nr_groups, cluster_labels, group_def)
            self.leakage_step = self.STEP_CLASS(
                issue_threshold=issue_threshold, group_threshold=group_threshold, cont_cont_measure=cont_cont_measure,
                cat_cat_measure=cat_cat_measure, cat_cont_measure=cat_cont_measure,
                binary_cont_measure=binary_cont_measure,
            )
            steps = [self.label_step, self.leakage_step]
        self._construct(pipeline, steps, store, kwargs)

    def _leakage_steps(self) -> Iterable[AbstractCustomMetricLeakageStep]:
        return (step for step in self.steps or () if isinstance(step, AbstractCustomMetricLeakageStep))

    def segment_tags(self, label: Any) -> set:
        # The measures that tested this segment's features, whatever steps the caller supplied.
        return {name for step in self._leakage_steps() for name in step.segment_measures.get(label, ())}


class IdentifyTargetLeakagePipeline(CustomMetricLeakagePipeline):
    __doc__ = LeakagePipeline.__doc__
    STEP_CLASS = TargetCustomMetricLeakageStep

    # The same parameters as every custom-metric leakage pipeline; only the threshold is named for the target.
    def __init__(self, pipeline: Optional[Pipeline] = None, nr_groups: Optional[int] = None, cluster_labels=None,
                 group_def: Optional[List[str]] = None, steps: Optional[list] = None, store: Optional[Store] = None,
                 cont_cont_measure=pearsons, cat_cat_measure=cramersv, cat_cont_measure=rankbiserial,
                 binary_cont_measure=pointbiserial, random_seed: int = 4, leak_threshold: float = 0.9,
                 group_threshold: float = 1000, **kwargs):
        super().__init__(pipeline, nr_groups, cluster_labels, group_def, steps, store, cont_cont_measure,
                         cat_cat_measure, cat_cont_measure, binary_cont_measure, random_seed, leak_threshold,
                         group_threshold, **kwargs)

    def get_issues_all(self) -> Any:
        return self.store.target_leakage_data


class IdentifyDemographicLeakagePipeline(CustomMetricLeakagePipeline):
    __doc__ = LeakagePipeline.__doc__
    STEP_CLASS = DemographicCustomMetricLeakageStep

    def get_issues_all(self) -> Any:
        return self.store.demographic_leakage_data
