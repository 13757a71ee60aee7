"""The repair phase of a debias run: resampling of the segments the identify phase found unbiased."""

from __future__ import annotations

from typing import List

from ovix_vantrel.core.pipelines.pipeline import Pipeline, Step
from ovix_vantrel.core.pipelines.steps import ResampleUnbiasedSegmentsStep
from ovix_vantrel.core.store import Store


class RepairResamplePipeline(Pipeline):
    TYPE = "repair"

    def __init__(self, pipeline: Pipeline = None, steps: List[Step] = None, store: Store = None, debias_metrics=None,
                 random_seed=4, **kwargs):
        self.debias_metrics = debias_metrics
        self.random_seed = random_seed
        if not store:
            store = Store(parent_store=pipeline.store) if pipeline else Store()
        for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
            store.set_default(key, {})
        steps = steps if steps else [ResampleUnbiasedSegmentsStep(ratio_resample=1)]
        super().__init__(steps=steps, store=store, parent_pipeline=pipeline, **kwargs)

    def get_debias_params_by_key(self, key):
        """used to return bias params artefacts logged by Name"""

    def get_debias_params_all(self) -> list:
        """used to return all bias params artefacts in project"""
        return []

    def get_dataset(self):
        return self.store.dataset

    def auto_debias(self):
        """Default place to generate "Dozara" default Debiase Pipeline"""
