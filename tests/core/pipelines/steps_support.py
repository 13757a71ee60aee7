"""A small pipeline and datasets the step tests run on."""

from __future__ import annotations

from typing import List, Optional

import numpy as np
import pandas as pd

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.pandas import BiasPandasDataset
from ovix_vantrel.core.metrics.accuracy import true_pos_rate
from ovix_vantrel.core.pipelines.pipeline import Pipeline
from ovix_vantrel.core.store import Store
from ovix_vantrel.core.utils import load_sample

BIAS_PARAMS = BiasParams(protected="group", privileged=["p"], unprivileged=["u"], positive_outcome_label=1,
                         negative_outcome_label=0)


class StepPipeline(Pipeline):
    """The members the steps use of the data, debias and bias-source pipelines."""

    TYPE = "steps"

    def __init__(self, steps=None, model=None, store: Optional[Store] = None, random_seed=4, metrics=None, **kwargs):
        self.model = model
        super().__init__(steps=steps or [], store=store, **kwargs)
        self.random_seed = random_seed
        self.metrics = metrics or [true_pos_rate]

    def get_model(self):
        return self.model

    def init_steps(self) -> None:
        pass


def bias_dataset(x_train: pd.DataFrame, y_train, protected_train, x_valid=None, y_valid=None, protected_valid=None,
                 categorical: Optional[List[str]] = None, continuous: Optional[List[str]] = None, **kwargs):
    names = list(x_train.columns)
    categorical = [] if categorical is None else categorical
    continuous = [name for name in names if name not in categorical] if continuous is None else continuous
    empty = x_train.iloc[:0]
    return BiasPandasDataset(
        x_train=x_train,
        y_train=pd.Series(y_train, name="target"),
        protected_train=pd.Series(protected_train, name="group"),
        x_valid=empty if x_valid is None else x_valid,
        y_valid=pd.Series([], dtype=np.int64, name="target") if y_valid is None else pd.Series(y_valid, name="target"),
        protected_valid=pd.Series([], dtype=object, name="group") if protected_valid is None
        else pd.Series(protected_valid, name="group"),
        x_test=empty,
        y_test=pd.Series([], dtype=np.int64, name="target"),
        protected_test=pd.Series([], dtype=object, name="group"),
        col={"features_col": names, "cat_col": categorical, "cont_col": continuous},
        protected_name="group",
        **kwargs,
    )


def store_with(**values) -> Store:
    store = Store()
    for key, value in values.items():
        setattr(store, key, value)
    return store


def compas_records():
    """The recidivism training records of the two largest race groups: five numeric features (sex
    and charge degree as 0/1), the two-year recidivism target and the race."""
    frame = load_sample("compas")
    frame = frame[frame["race"].isin(["Caucasian", "African-American"])].reset_index(drop=True)
    features = frame[["age", "priors_count", "juv_fel_count", "sex", "c_charge_degree"]].copy()
    features["sex"] = (features["sex"] == "Male").astype(float)
    features["c_charge_degree"] = (features["c_charge_degree"] == "F").astype(float)
    return features.astype(float), frame["two_year_recid"].to_numpy(), frame["race"].to_numpy()
