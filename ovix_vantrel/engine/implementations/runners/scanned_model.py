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


class _NamedColumnsByPosition(Model):
    """A scanned model fitted on named columns that the script also gave a bare array, which the
    estimator reads by position: a frame a test builds of that array, its columns named by the
    library, reaches it under the estimator's own names, which it would refuse otherwise."""

    def predict(self, X: object) -> object:
        return super().predict(_named_as_fitted(X, self.model_fitted))

    def score(self, x: object, y: object) -> float:
        return super().score(_named_as_fitted(x, self.model_fitted), y)


def _named_as_fitted(X: object, estimator: Any) -> object:
    names = getattr(estimator, "feature_names_in_", None)
    # A frame holding any of the estimator's names is the script's own frame, to be judged as it is.
    if not isinstance(X, pd.DataFrame) or names is None or X.shape[1] != len(names) \
            or not set(X.columns).isdisjoint(names):
        return X
    return X.set_axis(list(names), axis=1)


def _fitted_on_names_given_arrays(state: Any) -> bool:
    if getattr(state.value, "feature_names_in_", None) is None:
        return False
    given = [data.value for data in (state.training_dataset, *state.validation_dataset) if data is not None]
    return any(isinstance(value, np.ndarray) for value in given)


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


class _TextAsGiven:
    """Gives the estimator the text columns as the script gave them: a dataset reads digit text ("1", "2")
    as numbers, and an encoder fitted on the text (a `OneHotEncoder` in a `ColumnTransformer`) cannot
    take the numbers."""

    text_columns: dict[Any, dict[Any, str]] = {}

    def predict(self, X: object) -> object:
        return super().predict(_with_text(X, self.text_columns))  # type: ignore[misc]

    def score(self, x: object, y: object) -> float:
        return super().score(_with_text(x, self.text_columns), y)  # type: ignore[misc]


class _ModelGivenText(_TextAsGiven, Model):
    pass


class _ScoresAsClassesGivenText(_TextAsGiven, _ScoresAsClasses):
    pass


def _given_text(state: Any) -> dict[Any, dict[Any, str]]:
    """Per column the script gave the model as text that reads as numbers, each number's text."""
    columns: dict[Any, dict[Any, str]] = {}
    for data in (state.training_dataset, *state.validation_dataset):
        frame = getattr(data, "value", None)
        if not isinstance(frame, pd.DataFrame):
            continue
        for label in frame.columns[frame.dtypes == object]:
            column = frame[label]
            if not isinstance(column, pd.Series):
                continue
            text = column.dropna()
            if text.empty or not all(isinstance(entry, str) for entry in text):
                continue
            numbers = pd.to_numeric(text, errors="coerce")
            if numbers.isna().any():
                continue  # text a dataset keeps as text
            spelled = columns.setdefault(label, {})
            for number, entry in zip(numbers.tolist(), text.tolist()):
                spelled.setdefault(number, entry)
    return columns


def _with_text(X: object, text_columns: dict[Any, dict[Any, str]]) -> object:
    if not isinstance(X, pd.DataFrame):
        return X
    read_as_numbers = [label for label in text_columns if label in X.columns
                       and isinstance(X[label], pd.Series) and pd.api.types.is_numeric_dtype(X[label].dtype)]
    if not read_as_numbers:
        return X
    X = X.copy(deep=False)
    for label in read_as_numbers:
        spelled = text_columns[label]
        X[label] = [entry if entry != entry else spelled.get(entry, str(entry)) for entry in X[label].tolist()]
        X[label] = X[label].astype(object)
    return X


def scanned_model(state: Any) -> Model:
    """The fitted model of a scanned model state, as the library's tests use it."""
    text_columns = _given_text(state)
    if is_predictor(state.value):
        model_class: type[Model] = _ScoresAsClassesGivenText if text_columns else _ScoresAsClasses
    elif _given_only_arrays(state):
        model_class = _ModelGivenArrays
    elif not text_columns and _fitted_on_names_given_arrays(state):
        model_class = _NamedColumnsByPosition
    else:
        model_class = _ModelGivenText if text_columns else Model
    model = model_class(model_architecture=state.value, model_fitted=state.value)
    if text_columns:
        model.text_columns = text_columns
    return model
