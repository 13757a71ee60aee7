"""The baseline run of the fairness workflow: fit, fairness metrics, business KPIs and binning."""

from __future__ import annotations

from typing import Any, List, Optional

from ovix_vantrel.core.metrics.accuracy import true_pos_rate
from ovix_vantrel.core.models import DefaultRandomForestClassifier
from ovix_vantrel.core.pipelines.pipeline import Pipeline, Step, stored_result
from ovix_vantrel.core.pipelines.steps import BinningStep, CalculateMetricsStep, DataPipelineKPIsStep, FitModelStep
from ovix_vantrel.core.store import Store

FITTED_MODEL_WARNING = (
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results"
)
MISSING_BIAS_PARAMS = "A DataPipeline object needs bias parameters passed in the bias_params variable"
REMOVED_PROTECTED_WARNING = (
    "Ovix removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can "
    "be found in the protected_train or protected_valid fields of each dataset"
)


class BiasPipelineGetters:
    """The getters that the data and debias pipelines share."""

    model: Any
    get_dataset = stored_result("dataset")
    get_debias_params_all = stored_result("bias_params")

    def get_debias_params_by_key(self, key):
        """used to return bias params artefacts logged by Name"""

    def get_model(self):
        """Get the model from the pipeline"""
        return self.model

    def auto_debias(self):
        """Default place to generate the default debias pipeline"""


def default_metrics(metrics: Optional[List]) -> List:
    """The caller's metric list, or the true positive rate alone when none is given."""
    return metrics if metrics else [true_pos_rate]


class DataPipeline(BiasPipelineGetters, Pipeline):
    """The Data Pipeline"""

    TYPE = "data"

    def __init__(self, dataset=None, encoder: Any = None, bias_params=None, model=None, metrics: List = None,
                 store: Store = None, steps: List = None, refit: bool = False, **kwargs):
        if not dataset:
            raise ValueError("A DataPipeline object needs a Dataset object to read data from")
        if not bias_params:
            raise ValueError(MISSING_BIAS_PARAMS)
        self.model = DefaultRandomForestClassifier() if model is None else model
        self.metrics = default_metrics(metrics)
        store = store if store else Store()
        self.refit = refit
        self.encoder = encoder
        store.bias_params = bias_params
        store.encoder = encoder
        store.dataset = dataset
        store.model = model
        store.set_default("repaired_datasets", [])
        for key in ("computed_metrics", "protected_metrics", "diff_metrics", "kpis"):
            store.set_default(key, {})
        super().__init__(steps=steps, store=store, **kwargs)
        self.add_tag("data pipeline")
        # Both notes hold on every run with a fitted model and a bias dataset: they are for the log, not
        # for the console of every user who scans.
        if self.model.model_fitted:
            self.log.info(FITTED_MODEL_WARNING)
        if bias_params.protected not in dataset.feature_names:
            self.log.info(REMOVED_PROTECTED_WARNING)

    def _default_steps(self) -> List[Step]:
        dataset = self.store.dataset
        return [
            FitModelStep(dataset.features_training, dataset.target_training, refit=self.refit),
            CalculateMetricsStep(x=dataset.features_validation, pred=None, label=dataset.target_validation,
                                 protected=dataset.protected_validation, bias_params=self.store.bias_params,
                                 metrics=self.metrics),
            DataPipelineKPIsStep(),
            BinningStep(),
        ]

    def get_model_architecture(self):
        """Return the model's architecture"""
        return self.model.model_architecture if self.model else None

    def get_model_fit(self):
        """Return the model's fit"""
        return self.model.model_fitted if self.model else None

