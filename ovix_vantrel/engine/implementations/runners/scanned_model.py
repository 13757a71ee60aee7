"""The library model a test runs for a scanned model, given the kind of input the script gave it."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from ovix_vantrel.core.models.model import Model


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


def scanned_model(state: Any) -> Model:
    """The fitted model of a scanned model state, as the library's tests use it."""
    model_class = _ModelGivenArrays if _given_only_arrays(state) else Model
    return model_class(model_architecture=state.value, model_fitted=state.value)
