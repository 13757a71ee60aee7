"""OVIX Core data model representations"""

from __future__ import annotations

import uuid
from typing import Any, List, Optional

import numpy as np
import pandas as pd
from typing_extensions import Protocol, runtime_checkable

from ovix_vantrel.core.config import keywords_checked
from ovix_vantrel.core.datasets.builders._role_names import pandas_holds_text


@runtime_checkable
class ClassifierProtocol(Protocol):
    """A protocol that defines the interface for classifier models."""

    def fit(self, X: object, y: object) -> ClassifierProtocol: ...

    def predict(self, X: object) -> object: ...


@runtime_checkable
class ScorerProtocol(Protocol):
    """A protocol for scoring the predictions of a classifier model."""

    def score(self, x: object, y: object) -> float: ...


def input_as_fitted(estimator: Any, X: Any) -> Any:
    """``X`` in the kind of input the estimator was fitted with.

    A scikit-learn estimator fitted on a frame with text column names knows those names and may
    select columns by them (a ``ColumnTransformer`` inside a ``Pipeline``): it gets a frame with
    those names. One fitted on arrays knows only how many columns it saw: it gets an array.
    One that reads one text per row (a text vectoriser, or a pipeline that starts with one) gets
    a one-column frame as its column: iterating the frame would give it the column's name alone.
    Anything else, and any input whose width does not match, is passed on as it is.
    """
    if isinstance(X, pd.DataFrame) and X.shape[1] == 1 and _reads_documents(estimator):
        return X.iloc[:, 0]
    names = getattr(estimator, "feature_names_in_", None)
    if names is not None:
        if isinstance(X, pd.DataFrame):
            # The columns it was fitted with, in that order, when the frame holds them all.
            names = list(names)
            if list(X.columns) != names and set(names) <= set(X.columns):
                X = X[names]
            return _categories_as_fitted(estimator, X)
        values = np.asarray(X)
        if values.ndim == 2 and values.shape[1] == len(names):
            return pd.DataFrame(values, columns=list(names))
        return X
    if isinstance(X, pd.DataFrame) and getattr(estimator, "n_features_in_", None) == X.shape[1]:
        return X.to_numpy()
    return X


def _first_step(estimator: Any) -> Any:
    while isinstance(getattr(estimator, "steps", None), list) and estimator.steps:
        estimator = estimator.steps[0][1]
    return estimator


def _encoded_categories(estimator: Any) -> dict[Any, np.ndarray]:
    """The categories a fitted encoder at the head of the estimator learnt, by the input column it
    reads: an encoder itself, or one of a column transformer's (alone or heading a pipeline of its
    own) given its columns by name."""
    first = _first_step(estimator)
    if hasattr(first, "categories_") and hasattr(first, "feature_names_in_"):
        return dict(zip(first.feature_names_in_, first.categories_))
    found: dict[Any, np.ndarray] = {}
    for _, transformer, columns in getattr(first, "transformers_", ()):
        encoder = _first_step(transformer)
        categories = getattr(encoder, "categories_", None)
        if categories is None or not isinstance(columns, (list, tuple, pd.Index)) or len(columns) != len(categories):
            continue
        if all(isinstance(column, str) for column in columns):
            found.update(zip(columns, categories))
    return found


def _as_number(category: Any) -> float | None:
    if isinstance(category, (bool, np.bool_, int, float, np.number)):
        return float(category)
    if isinstance(category, str):
        try:
            return float(category)
        except ValueError:
            return None
    return None


def _categories_as_fitted(estimator: Any, X: pd.DataFrame) -> pd.DataFrame:
    """``X`` with each number column that an encoder learnt as text or truth values (a dataset reads
    "True" and "12" as numbers) given back the categories it was learnt as. The model would otherwise
    refuse the numbers, or take every one for an unknown category, where the script's own call did not.
    A number matches the category that reads as it, when exactly one does; the others stay as they are."""
    restored = {}
    for column, categories in _encoded_categories(estimator).items():
        if column not in X.columns or categories.dtype != object or not pd.api.types.is_numeric_dtype(X[column]):
            continue
        numbers: dict[float, list] = {}
        for category in categories:
            number = _as_number(category)
            if number is not None and not np.isnan(number):
                numbers.setdefault(number, []).append(category)
        values = X[column].to_numpy(dtype=float, na_value=np.nan)
        given = values.astype(object)
        given[np.isnan(values)] = np.nan
        for number, matches in numbers.items():
            if len(matches) == 1:
                given[values == number] = matches[0]
        restored[column] = pd.Series(given, index=X.index, dtype=object)
    return X.assign(**restored) if restored else X


def _reads_documents(estimator: Any) -> bool:
    first = estimator
    while isinstance(getattr(first, "steps", None), list) and first.steps:
        first = first.steps[0][1]
    return callable(getattr(first, "build_analyzer", None))


def predict_as_fitted(model: Any, X: Any) -> Any:
    """The model's predictions for ``X``, given in the kind of input the model was fitted with."""
    if isinstance(model, BaseModel):
        return model.predict(X)
    return model.predict(input_as_fitted(model, X))


def gaps_as_nan(x: pd.DataFrame) -> pd.DataFrame:
    """A copy of ``x`` for a model to predict, its missing texts and flags NaN. Rows brought from another
    back-end hold them as None, where pandas reads them from a file as NaN: a model fitted on pandas rows
    takes None for a value of its own (an encoder's unknown category), or refuses it beside the NaN it
    learnt."""
    gaps = {name: x[name].where(x[name].notna(), np.nan) for name in x.columns
            if x[name].dtype == object and x[name].isna().any()}
    return x.assign(**gaps) if gaps else x.copy()


def fit_unfitted(model: "BaseModel", features: Any, target: Any, fitted_by: str = "the scan") -> None:
    """Fits the wrapper's model on the training rows, for work that needs predictions of a model given
    unfitted. A model that cannot take text columns fails inside its library with a bare conversion
    error; that is reported naming the model, the text columns and who fitted it."""
    try:
        model.fit(features, target)
    except (TypeError, ValueError) as error:
        text_columns = _text_columns(features)
        if not text_columns or "str" not in str(error):
            raise
        estimator = type(model.model_architecture).__name__
        raise ValueError(
            f"The snapshot's model ({estimator}) was fitted by {fitted_by} on the training rows and cannot take "
            f"their text columns {', '.join(repr(name) for name in text_columns)} ({error}). Give a model that "
            "encodes them (for example a scikit-learn Pipeline with a OneHotEncoder in a ColumnTransformer), "
            "or one already fitted as Model(model_fitted=...)."
        ) from error


def _text_columns(features: Any) -> List[Any]:
    if not isinstance(features, pd.DataFrame):
        return []
    return [name for name in features.columns if pandas_holds_text(features[name])]


class BaseModel:
    NAME = "BaseModel"
    # Whether `predict` takes the rows as a pandas frame, so that the rows of another back-end brought to
    # the driver can be predicted there; a model that looks its predictions up in that back-end's frames
    # predicts those frames only.
    predicts_pandas_frames = True

    def __init__(
        self,
        *,
        model_fitted: Optional[ClassifierProtocol] = None,
        model_architecture: Optional[ClassifierProtocol] = None,
        model_label: Optional[str] = None,
    ) -> None:
        self.model_architecture = model_architecture
        self.model_fitted = model_fitted
        self._model_fit_run = False
        self.model_label = f"{type(self).NAME}_{uuid.uuid1()}" if model_label is None else model_label

    def fit(self, X: object, y: object) -> ClassifierProtocol:
        """Run the model fit"""
        if self.model_architecture is None:
            return self
        self.model_fitted = self.model_architecture.fit(X, y)
        self._model_fit_run = True
        return self

    def predict(self, X: object) -> object:
        """Predict"""
        if self.model_fitted is None:
            raise ValueError("Model not fitted")
        return self.model_fitted.predict(input_as_fitted(self.model_fitted, X))

    def score(self, x: object, y: object) -> float:
        from sklearn.metrics import accuracy_score

        if self.model_fitted is None:
            raise ValueError("Fit model before calculating the score.")
        if isinstance(self.model_fitted, ScorerProtocol) and self.model_fitted is not self:
            return self.model_fitted.score(input_as_fitted(self.model_fitted, x), y)
        return accuracy_score(y, self.predict(x))

    @property
    def has_model_fit_run(self) -> bool:
        return self._model_fit_run

    @property
    def isfitted(self) -> bool:
        return self.model_fitted is not None


class Model(BaseModel):
    """A model of the user's, for the scans that need predictions.

    Parameters:
        model_architecture: an estimator not fitted yet (anything with ``fit`` and ``predict``, a scikit-learn
            ``Pipeline`` with a ``ColumnTransformer`` included); a scan that needs predictions fits it once on
            the dataset's training rows, and a fitted one is never fitted again.
        model_fitted: an estimator already fitted (anything with ``predict``); the scans predict with it as it
            is. An unfitted scikit-learn estimator given here is refused, unless ``model_architecture`` is given
            too, which is then fitted.
        model_label: the name the model is recorded under; left out, one made of the class's name and a
            random identifier.

    At least one of ``model_architecture`` and ``model_fitted`` must be given.
    """

    NAME = "UserModel"

    @keywords_checked
    def __init__(
        self,
        model_architecture: Optional[ClassifierProtocol] = None,
        model_fitted: Optional[ClassifierProtocol] = None,
        model_label: Optional[str] = None,
    ) -> None:
        if model_architecture is None and model_fitted is None:
            raise ValueError("model_architecture or model_fitted must be provided")
        # Anything else would be accepted here and fail in the first scan that predicts; an architecture
        # is only ever fitted when no fitted model is given.
        _refuse_without_method("model_fitted", model_fitted, "predict")
        if model_fitted is not None and _is_unfitted_estimator(model_fitted):
            if model_architecture is None:
                raise ValueError(
                    f"model_fitted is a {type(model_fitted).__name__} that has not been fitted, so every scan that "
                    "predicts would fail: fit it first, or give it as Model(model_architecture=estimator) (the "
                    "first argument) for the scans to fit it on the training rows."
                )
            # Given as both (as a scanned estimator is, before the script fits it): the architecture is what
            # it is, and the scans fit it where they need predictions.
            model_fitted = None
        if model_fitted is None:
            _refuse_without_method("model_architecture", model_architecture, "fit")
        super().__init__(model_fitted=model_fitted, model_architecture=model_architecture, model_label=model_label)


def _is_unfitted_estimator(model: object) -> bool:
    """Whether a scikit-learn estimator (a pipeline too) has not been fitted; other models cannot be told,
    and count as fitted, as their caller says."""
    from sklearn.base import BaseEstimator
    from sklearn.exceptions import NotFittedError
    from sklearn.utils.validation import check_is_fitted

    if not isinstance(model, BaseEstimator):
        return False
    try:
        check_is_fitted(model)
    except NotFittedError:
        return True
    except (TypeError, ValueError, AttributeError):
        return False
    return False


def _refuse_without_method(argument: str, model: object, method: str) -> None:
    """Refuse a model given as ``argument`` (None passes) that lacks the method the wrapper calls on it."""
    if model is not None and not callable(getattr(model, method, None)):
        raise TypeError(f"{argument} must be a model with a {method} method; a {type(model).__name__} has none.")


_RANDOM_FOREST_SETTINGS = {
    "n_estimators": 100,
    "min_samples_leaf": 3,
    "max_features": 0.5,
    "max_depth": 30,
    "n_jobs": -1,
    "oob_score": False,
    "random_state": 4,
}


class DefaultRandomForestClassifier(BaseModel):
    """Wrapper for sklearn Random Forest Classifier"""

    NAME = "RandomForest"

    def __init__(self, model_label=None, **kwargs) -> None:
        # Further keywords are estimator settings and win over the defaults.
        from sklearn.ensemble import RandomForestClassifier

        estimator = RandomForestClassifier(**{**_RANDOM_FOREST_SETTINGS, **kwargs})
        super().__init__(model_architecture=estimator, model_label=model_label)


class DefaultLogisticRegression(BaseModel):
    """Wrapper for sklearn Logistic Regression model"""

    NAME = "LogisticRegression"

    @keywords_checked
    def __init__(self, model_label: Optional[str] = None) -> None:
        from sklearn.linear_model import LogisticRegression

        super().__init__(model_architecture=LogisticRegression(random_state=4, max_iter=1000), model_label=model_label)


class PrecalculatedModel(BaseModel):
    NAME = "Precalculated"

    @keywords_checked
    def __init__(self, features: pd.DataFrame, prediction_label: str, model_label: Optional[str] = None) -> None:
        self.features = features.reset_index(drop=True)
        self.prediction_label = prediction_label
        super().__init__(model_architecture=self, model_fitted=self, model_label=model_label)

    def fit(self, X: object, y: object) -> PrecalculatedModel:
        return self

    def predict(self, X: object) -> pd.Series:
        if isinstance(X, pd.DataFrame):
            query = pd.DataFrame(X, columns=X.columns)
        else:
            feature_columns = [column for column in self.features.columns if column != self.prediction_label]
            query = pd.DataFrame(X, columns=feature_columns)
        keys = list(query.columns)
        # Of rows that agree on every key, the last one answers.
        table = self.features.drop_duplicates(subset=keys, keep="last")
        joined = query.reset_index(drop=True).merge(table, on=keys, how="left")
        predictions = joined[self.prediction_label]
        if predictions.isna().any():
            raise ValueError("Attempt to predict for non-precalculated value(s).")
        return predictions.reset_index(drop=True)
