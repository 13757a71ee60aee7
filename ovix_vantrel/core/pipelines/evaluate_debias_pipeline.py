"""What a debias run changed: the identification of bias sources before and after the repair."""

from __future__ import annotations

from typing import List

from ovix_vantrel.core.pipelines.debias_pipeline import (
    EVALUATION_LIST_KEYS,
    EvaluateSourcesBiasStep,
    segment_labels,
    segment_rows,
)
from ovix_vantrel.core.pipelines.pipeline import Pipeline
from ovix_vantrel.core.store import Store

class EvaluateDebiasPipeline(Pipeline):
    TYPE = "evaluate-debias"

    def __init__(self, data_pipeline=None, debias_pipeline=None, identify_pipeline=None, steps: List = None,
                 store: Store = None, random_seed=4, **kwargs):
        if not debias_pipeline:
            raise ValueError("The debias_pipeline parameter cannot be None")
        self.debias_pipeline = debias_pipeline
        self.data_pipeline = data_pipeline if data_pipeline else debias_pipeline.data_pipeline
        self.identify_pipeline = identify_pipeline if identify_pipeline else debias_pipeline.identify_pipeline
        self.random_seed = random_seed
        store = store if store else Store()
        steps = steps if steps else [EvaluateSourcesBiasStep()]
        for key in EVALUATION_LIST_KEYS:
            store.set_default(key, [])
        for key in ("computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"):
            store.set_default(key, {})
        super().__init__(steps=steps, store=store, parent_pipeline=debias_pipeline, **kwargs)

    def init_steps(self) -> None:
        pass

    def get_debias_params_all(self):
        return self.store.bias_params

    def get_dataset(self):
        return self.store.dataset

    def auto_debias(self):
        pass

    def get_issues_list_after_repair(self):
        return self.store.issues_dataframe_final

    def get_issues_list_before_repair(self):
        return self.debias_pipeline.store.issues_dataframe_final

    def get_corr_summary_after_repair(self):
        return self.store.corr_dataframe_clean

    def get_corr_summary_before_repair(self):
        return self.debias_pipeline.store.corr_dataframe_clean

    def get_proxy_summary_after_repair(self):
        return self.store.proxy_dataframe_clean

    def get_proxy_summary_before_repair(self):
        return self.debias_pipeline.store.proxy_dataframe_clean

    def get_profiler_after_repair(self):
        return self.store.profiler_dataframe_clean

    def get_profiler_before_repair(self):
        return self.debias_pipeline.store.profiler_dataframe_clean

    def get_profiler_top5_after_repair(self):
        return self.store.profiler_dataframe_top5

    def get_profiler_top5_before_repair(self):
        return self.debias_pipeline.store.profiler_dataframe_top5

    def get_issues_summary_after_repair(self):
        return self.store.issues_summary

    def get_issues_summary_before_repair(self):
        return self.debias_pipeline.store.issues_summary

    def get_identify_segment_labels(self):
        return self.store.segment_masks

    def get_identify_segment_all_labels(self):
        return segment_labels(self.store)

    def get_identify_segment_by_label(self, name):
        return segment_rows(self.store, name)
