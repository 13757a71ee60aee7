"""What a debias run changed: the identification of bias sources before and after the repair."""

from __future__ import annotations

from typing import Any, Callable, List, Tuple

from ovix_vantrel.core.pipelines.debias_pipeline import (
    EVALUATION_LIST_KEYS,
    EvaluateSourcesBiasStep,
    segment_labels,
    segment_rows,
)
from ovix_vantrel.core.pipelines.pipeline import Pipeline, stored_result
from ovix_vantrel.core.store import Store

def _before_and_after_repair(key: str) -> Tuple[Callable[[Any], Any], Callable[[Any], Any]]:
    """The two getters of one result: after the repair it is this pipeline's own, before the repair
    it is the evaluated debias pipeline's."""

    def before_repair(self: Any) -> Any:
        return getattr(self.debias_pipeline.store, key)

    return stored_result(key), before_repair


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

    get_debias_params_all = stored_result("bias_params")
    get_dataset = stored_result("dataset")

    def auto_debias(self):
        pass

    get_issues_list_after_repair, get_issues_list_before_repair = _before_and_after_repair("issues_dataframe_final")
    get_corr_summary_after_repair, get_corr_summary_before_repair = _before_and_after_repair("corr_dataframe_clean")
    get_proxy_summary_after_repair, get_proxy_summary_before_repair = _before_and_after_repair("proxy_dataframe_clean")
    get_profiler_after_repair, get_profiler_before_repair = _before_and_after_repair("profiler_dataframe_clean")
    get_profiler_top5_after_repair, get_profiler_top5_before_repair = _before_and_after_repair("profiler_dataframe_top5")
    get_issues_summary_after_repair, get_issues_summary_before_repair = _before_and_after_repair("issues_summary")

    def get_identify_segment_labels(self):
        return self.store.segment_masks

    def get_identify_segment_all_labels(self):
        return segment_labels(self.store)

    def get_identify_segment_by_label(self, name):
        return segment_rows(self.store, name)
