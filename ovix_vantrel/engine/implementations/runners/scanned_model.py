"""The library model a test runs for a scanned model, given the kind of input the script gave it."""

from __future__ import annotations

import sys
from typing import Any

import numpy as np
import pandas as pd
from sklearn.metrics import accuracy_score

from ovix_vantrel.core.models.model import Model
from ovix_vantrel.engine.entities.scanner.predictors import is_predictor


class _ModelGivenArrays(Model):
    """A scanned model that the script gave arrays and that keeps no record of its input (a
    hand-written estimator indexing `X[:, column]`): the frames a test builds reach it as arrays."""

    def predict(self, X: object) -> object:
        return super().predict(_as_array(X))

    def score(self, x: object, y: object) -> float:
        return super().score(_as_array(x), y)


def _as_array(X: object) -> object:
    return X.to_numpy() if isinstance(X, pd.DataFrame) else X


def _given_only_arrays(state: Any) -> bool:
    """Whether the script gave the model arrays and the estimator cannot tell: one that records the
    names or the number of columns it was fitted on gets its own kind of input from the library."""
    estimator = state.value
    if hasattr(estimator, "feature_names_in_") or hasattr(estimator, "n_features_in_"):
        return False
    given = [data.value for data in (state.training_dataset, *state.validation_dataset) if data is not None]
    return bool(given) and all(isinstance(value, np.ndarray) for value in given)


class _ScoresAsClasses(Model):
    """A scanned model whose predictions are scores rather than classes (a booster's, the logit
    results' probabilities of the positive class): the class of a row is the class of its highest
    score, or the positive class for a probability above one half, as scripts read them."""

    def predict(self, X: object) -> object:
        xgboost = sys.modules.get("xgboost")
        if xgboost is not None and isinstance(self.model_fitted, xgboost.Booster):
            # Its predictions are asked of a matrix of its own library only.
            X = xgboost.DMatrix(X)
        scores = np.asarray(super().predict(X))
        if scores.ndim == 2:
            return scores.argmax(axis=1)
        if np.issubdtype(scores.dtype, np.floating) and bool(((scores >= 0) & (scores <= 1)).all()):
            return (scores > 0.5).astype(int)
        return scores

    def score(self, x: object, y: object) -> float:
        return float(accuracy_score(y, self.predict(x)))


def scanned_model(state: Any) -> Model:
    """The fitted model of a scanned model state, as the library's tests use it."""
    if is_predictor(state.value):
        model_class: type[Model] = _ScoresAsClasses
    else:
        model_class = _ModelGivenArrays if _given_only_arrays(state) else Model
    return model_class(model_architecture=state.value, model_fitted=state.value)
