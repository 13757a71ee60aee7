"""The debias run: identify and repair phases on top of a baseline data pipeline, then the
refitted model's metrics, the change of its predictions and the change of the business KPIs."""

from __future__ import annotations

import copy
from typing import List, Optional

import numpy as np
import pandas as pd

from ovix_vantrel.core.pipelines.data_pipeline import FITTED_MODEL_WARNING, BiasPipelineGetters, default_metrics
from ovix_vantrel.core.pipelines.pipeline import Pipeline, Step, stored_result
from ovix_vantrel.core.pipelines.steps import (
    CalculateMetricsStep,
    CalculatePipelineChangeStatsStep,
    CalculateRepairedMetricsStep,
    DebiasPipelineKPIsStep,
    FitModelStep,
    FitRepairedModelStep,
)
from ovix_vantrel.core.store import Store

THRESHOLD_DEFINITIONS = pd.DataFrame(
    {
        "threshold": [
            "index_threshold",
            "limited_features_threshold",
            "group_threshold",
            "low_priv_sample_threshold",
            "low_unpriv_sample_threshold",
            "priv_skew_threshold",
            "unpriv_skew_threshold",
            "correlation_threshold",
            "proxy_threshold",
        ],
        "definition": [
            "%, used in profiler method: if a group indexes for a feature above this threshold relative to the "
            "average, then it is highlighted as such",
            "ratio, used in IdentifyBiasSources pipeline: if the true positive rate for unprivileged class is lower "
            "than that for the privileged class by more than this threshold, then issue detected",
            "integer, used in IdentifyBiasSources pipeline: if the group volume is lower than this threshold, then "
            "any findings for this group are inconclusive",
            "ratio, used in IdentifyBiasSources pipeline: if the % volume of privileged class in this group is "
            "outside this threshold then issue found",
            "ratio, used in IdentifyBiasSources pipeline: if the % volume of unprivileged class in this group is "
            "outside this threshold then issue found",
            "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive unprivileged out of total "
            "unprivileged vs. its privileged equivalent is outside this threshold of difference then issue found",
            "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive privileged out of total "
            "privileged vs. its unprivileged equivalent is outside this threshold of difference then issue found",
            "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and target for "
            "unprivileged group vs. privileged group outside this threshold then issue identified, see docs",
            "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and demographic outside "
            "this threshold then feature possible proxy for demographic, see docs",
        ],
    }
)
_THRESHOLD_STEPS = ("ProfilerStep", "ProtectedStatsStep")


def segment_labels(store: Store) -> list:
    try:
        return store.all_segment_labels
    except AttributeError:
        raise AttributeError("there is no mask available for the segment") from None


def segment_rows(store: Store, name) -> tuple:
    """The training features, target and protected values of one segment of the identify phase."""
    if name not in store.all_segment_labels:
        raise ValueError(str(name) + " not in the segments definedby the identify method")
    try:
        masks = store.segment_masks
        dataset = store.dataset
        parts = (dataset.features_training, dataset.target_training, dataset.protected_training)
    except AttributeError:
        raise AttributeError("There is no mask available for the segment") from None
    mask = np.asarray(masks[name], dtype=bool)
    return tuple(part[mask] for part in parts)


def independent_model(model):
    """A copy of a model wrapper (fitted state included) that can be refitted without touching the
    original: the baseline must keep the model its KPIs and predictions were computed with."""
    return copy.deepcopy(model)


class DebiasPipeline(BiasPipelineGetters, Pipeline):
    """The DebiasPipeline calculates metrics on the Repaired datasets"""

    TYPE = "debias"

    def __init__(self, data_pipeline=None, metrics: List = None, store: Store = None, steps: List = None,
                 identify_pipeline: Optional[Pipeline] = None, repair_pipeline: Optional[Pipeline] = None,
                 random_seed: int = 4, refit: bool = False, **kwargs):
        self.metrics = default_metrics(metrics)
        if not data_pipeline:
            raise ValueError("The DebiasPipeline needs a DataPipeline object that stores the dataset to be evaluated")
        # A copy: refitting on repaired data must leave the baseline's model, and with it the
        # baseline's predictions and KPIs, as they were.
        self.model = independent_model(data_pipeline.get_model())
        self.random_seed = random_seed
        self.data_pipeline = data_pipeline
        self.identify_pipeline = identify_pipeline
        self.repair_pipeline = repair_pipeline
        own_store = not store
        store = store if store else Store(parent_store=data_pipeline.store)
        steps = self._step_list(store, steps, refit)
        for key, default in (("repaired_datasets", []), ("thresholds", [])):
            store.set_default(key, default)
        for key in ("computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"):
            store.set_default(key, {})
        # The debias run keeps its KPIs apart from the baseline's, which it reads as the reference.
        if own_store:
            store.kpis = {}
        else:
            store.set_default("kpis", {})
        super().__init__(steps=steps, parent_pipeline=data_pipeline, store=store, **kwargs)
        for phase in (identify_pipeline, repair_pipeline):
            if isinstance(phase, Pipeline) and not phase.parent_id:
                phase.parent_id = self.id
        self.add_tag("debias pipeline")
        if self.model.model_fitted:
            self.log.info(FITTED_MODEL_WARNING)

    def _step_list(self, store: Store, steps, refit: bool):
        identify, repair = self.identify_pipeline, self.repair_pipeline
        if identify and repair:
            return [identify, repair, FitRepairedModelStep(), CalculateRepairedMetricsStep(),
                    CalculatePipelineChangeStatsStep(baseline_pipeline=self.data_pipeline), DebiasPipelineKPIsStep()]
        if identify:
            dataset = store.dataset
            bias_params = store.bias_params
            return [identify, FitModelStep(dataset.features_training, dataset.target_training, refit=refit),
                    CalculateMetricsStep(x=dataset.features_validation, pred=None, label=dataset.target_validation,
                                         protected=dataset.protected_validation, bias_params=bias_params,
                                         metrics=self.metrics),
                    DebiasPipelineKPIsStep()]
        if repair:
            return [repair, FitRepairedModelStep(), CalculateRepairedMetricsStep(),
                    CalculatePipelineChangeStatsStep(baseline_pipeline=self.data_pipeline)]
        return steps

    def init_steps(self) -> None:
        pass

    def get_repaired_dataset(self):
        return self.store.repaired_datasets[0]

    def get_model_architecture(self):
        return self.model.model_architecture

    def get_model_fit(self):
        return self.model.model_fitted

    def get_thresholds(self) -> pd.DataFrame:
        thresholds = self.store.thresholds
        pd.set_option("display.max_colwidth", 200)
        names = set(THRESHOLD_DEFINITIONS["threshold"])
        pairs = {(name, value) for step, name, value in thresholds if step in _THRESHOLD_STEPS and name in names}
        table = pd.DataFrame(list(pairs), columns=["threshold", "value"])
        return table.merge(THRESHOLD_DEFINITIONS, on="threshold", how="left")

    def get_thresholds_json(self) -> str:
        return self.get_thresholds().to_json(orient="split")

    get_profiler = stored_result("profiler_dataframe_clean")
    get_profiler_top5 = stored_result("profiler_dataframe_top5")
    get_issues_summary = stored_result("issues_summary")
    get_issues_list = stored_result("issues_dataframe_final")
    get_sampling_summary = stored_result("sampling_dataframe_clean")
    get_proxy_summary = stored_result("proxy_dataframe_clean")
    get_corr_summary = stored_result("corr_dataframe_clean")
    get_kpis = stored_result("kpis")

    def get_identify_segment_all_labels(self):
        return segment_labels(self.store)

    def get_identify_segment_by_label(self, name):
        return segment_rows(self.store, name)


# What an evaluation of a repair takes over from its new identify run: the identify results, kept
# as empty lists until a run, then the metric mappings.
EVALUATION_LIST_KEYS = (
    "segment_masks",
    "segment_business_rules",
    "all_segment_labels",
    "repaired_datasets",
    "profiler_dataframe_clean",
    "profiler_dataframe_top5",
    "sampling_dataframe_clean",
    "proxy_dataframe_clean",
    "corr_dataframe_clean",
    "issues_dataframe_final",
    "issues_summary",
)
METRIC_KEYS = ("computed_metrics", "diff_metrics", "protected_metrics")


def fresh_pipeline_copy(pipeline: Pipeline) -> Pipeline:
    """A copy of a pipeline with its own steps, result lists and an empty store, so running it again
    leaves the original's results and store as they were."""
    fresh = copy.copy(pipeline)
    fresh.steps = copy.deepcopy(pipeline.steps)
    fresh.store = Store()
    fresh.issues, fresh.dataissues, fresh.aggregate_issues, fresh.segments = [], [], [], []
    fresh.child_pipelines = []
    return fresh


class EvaluateSourcesBiasStep(Step):
    """Apply an identify method on a repaired dataset"""

    def execute(self, log, pipeline) -> None:
        from ovix_vantrel.core.pipelines.data_pipeline import DataPipeline

        # The newest repair is the one the debias run's model and KPIs describe.
        repaired = pipeline.debias_pipeline.store.repaired_datasets[-1]
        baseline = pipeline.data_pipeline
        bias_params = baseline.store.bias_params
        data_pipeline = DataPipeline(dataset=repaired, bias_params=bias_params, model=baseline.model,
                                     metrics=baseline.metrics, encoder=baseline.encoder, record_to_db=False)
        data_pipeline.run()
        identify = fresh_pipeline_copy(pipeline.identify_pipeline) if pipeline.identify_pipeline else None
        debias = DebiasPipeline(data_pipeline=data_pipeline, metrics=pipeline.debias_pipeline.metrics,
                                identify_pipeline=identify, record_to_db=False)
        try:
            debias.store.encoder = pipeline.debias_pipeline.store.encoder
        except AttributeError:
            pass
        debias.run()
        store = pipeline.store
        for key in EVALUATION_LIST_KEYS + METRIC_KEYS:
            if key == "segment_business_rules":
                value = debias.store.get(key, None)
                if value is None:
                    continue
            else:
                value = getattr(debias.store, key)
            setattr(store, key, value)
        # What the evaluation's getters need that the new run keeps in its own stores.
        store.dataset = repaired
        store.bias_params = bias_params
        for key in METRIC_KEYS:
            results = getattr(store, key)
            results[pipeline.name] = results.pop(debias.name)
