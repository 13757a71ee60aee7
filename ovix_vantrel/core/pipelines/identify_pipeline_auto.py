"""The automatic identify pipelines: segments come from the proxy, correlation and skew decision
trees grown over the training rows instead of clusters or user labels."""

from __future__ import annotations

import copy
from typing import Any, Optional, Tuple

import numpy as np

from ovix_vantrel.core.measures import cramersv, pearsons, pointbiserial, rankbiserial
from ovix_vantrel.core.metrics.accuracy import accuracy, true_pos_rate
from ovix_vantrel.core.models import DefaultRandomForestClassifier
from ovix_vantrel.core.pipelines._metric_calls import AssociationMeasures
from ovix_vantrel.core.pipelines.identify_pipeline import (
    BIAS_SOURCE_THRESHOLDS,
    BiasSourceOperations,
    IdentifyGetters,
    identify_store,
    warn_when_fitted,
)
from ovix_vantrel.core.pipelines.pipeline import Pipeline
from ovix_vantrel.core.pipelines.steps import (
    DemographicLeakageStep,
    FitSegmentStep,
    GetTreeSegmentLabelStep,
    ProfilerStep,
    ProtectedStatsStep,
    RankBiasedSegmentsStep,
    TargetLeakageStep,
)
from ovix_vantrel.core.store import Store

__all__ = ["IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipelineAuto"]


class IdentifyBiasSourcesAuto(AssociationMeasures, BiasSourceOperations, Pipeline):
    """Pipeline automatically segments the training dataset and evaluates each segment
    for bias"""

    TYPE = "identify"

    def __init__(self, pipeline: Optional[Pipeline] = None, identify_model=None, train_model_segment: bool = False,
                 steps: Optional[list] = None, store: Optional[Store] = None, fit_metrics: Optional[list] = None,
                 bias_metric=None, cutoff: float = 0.4, random_seed: int = 4, min_cluster_size: float = 1000,
                 continuous_continuous_measure=pearsons, categorical_categorical_measure=cramersv,
                 binary_continuous_measure=pointbiserial, categorical_continuous_measure=rankbiserial, **kwargs):
        """
        :param pipeline: A pipeline with a dataset in the store that can be used
        to compute segment labels and identify bised groups
        :type pipeline: Pipeline object
        :param identify_model: The model used to identify biased groups
        :type identify_model: Model object
        """
        self._keep_association_measures(continuous_continuous_measure, categorical_categorical_measure,
                                        binary_continuous_measure, categorical_continuous_measure)
        self.model = identify_model if identify_model else DefaultRandomForestClassifier()
        self.fit_metrics = fit_metrics if fit_metrics else [accuracy]
        self.bias_metric = bias_metric if bias_metric else true_pos_rate
        self.random_seed = random_seed
        self.thresholds = copy.deepcopy(BIAS_SOURCE_THRESHOLDS)
        if not steps:
            steps = [
                GetTreeSegmentLabelStep(proxy_threshold=0.5, skew_threshold=0.2, correlation_threshold=0.2,
                                        group_threshold=min_cluster_size, max_tree_depth=5,
                                        continuous_continuous_measure=self.continuous_continuous_measure,
                                        categorical_categorical_measure=self.categorical_categorical_measure,
                                        categorical_continuous_measure=self.categorical_continuous_measure,
                                        binary_continuous_measure=self.binary_continuous_measure),
                FitSegmentStep(model=self.model, fit_metrics=self.fit_metrics, bias_metric=self.bias_metric,
                               train_model_segment=train_model_segment),
                RankBiasedSegmentsStep(cutoff=cutoff),
                ProfilerStep(descriptive_metric=np.mean, index_threshold=20, limited_features_threshold=0.2,
                             group_threshold=min_cluster_size),
                ProtectedStatsStep(low_priv_sample_threshold=0.8, low_unpriv_sample_threshold=0.8,
                                   priv_skew_threshold=0.2, unpriv_skew_threshold=0.2,
                                   limited_features_threshold=0.2, correlation_threshold=0.2, proxy_threshold=0.5,
                                   group_threshold=min_cluster_size),
            ]
        store = identify_store(pipeline, store)
        super().__init__(steps=steps, store=store, parent_pipeline=pipeline, **kwargs)
        warn_when_fitted(self)


class IdentifyFeatureLeakPipelineAuto(IdentifyGetters, Pipeline):
    """Pipeline evaluates the training dataset for feature leakage:
    - target leaking into a feature used by the model
    - demographics leaked into a feature used by the model
    - The data is segmented automatically using tree search
    """

    TYPE = "identify-feature-leak-auto"

    def __init__(self, pipeline: Optional[Pipeline] = None, steps: Optional[list] = None,
                 store: Optional[Store] = None, issue_metric=None, random_seed: int = 4, **kwargs):
        """
        :param pipeline: A pipeline with a dataset in the store
        :type pipeline: Pipeline object
        :param issue_metric: The metric used to define the issue
        :type issue_metric: string, Default = np.corrcoeff
        """
        self.issue_metric = issue_metric if issue_metric else np.corrcoef
        self.random_seed = random_seed
        if not steps:
            leakage = dict(issue_metric=self.issue_metric, issue_threshold=0.9, group_threshold=1000)
            steps = [
                GetTreeSegmentLabelStep(proxy_threshold=0.6, skew_threshold=0.2, correlation_threshold=0.2,
                                        group_threshold=1000, max_tree_depth=5),
                TargetLeakageStep(**leakage),
                DemographicLeakageStep(**leakage),
            ]
        super().__init__(steps=steps, parent_pipeline=pipeline, store=identify_store(pipeline, store), **kwargs)
        self.add_tag("IdentifyDataLeakageAuto")

    def get_issues_all(self) -> Tuple[Any, Any]:
        return self.store.target_leakage_data, self.store.demographic_leakage_data
