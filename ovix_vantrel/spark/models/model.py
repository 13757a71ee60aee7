"""Models over Spark frames: predictions computed elsewhere and looked up by the columns that
identify a row, and any fitted model that predicts on pandas frames, applied batch by batch."""

from __future__ import annotations

import uuid
from typing import Any, List, Optional, Tuple

import numpy as np
import pandas as pd
from pyspark.sql import DataFrame as SparkDataFrame
from pyspark.sql import functions as psf
from pyspark.sql.classic.dataframe import DataFrame as SparkClassicDataFrame
from pyspark.sql.types import NumericType

from ovix_vantrel.core.calculation_handlers import proxy_calculation_for_type
from ovix_vantrel.core.models import BaseModel
from ovix_vantrel.spark.datasets.conditions import column


class SparkPrecalculatedModel(BaseModel):
    """Predictions held in a Spark frame next to the values that identify their rows.

    Predicting a frame looks every row's prediction up by the columns both frames share; the
    model needs no fitting and always counts as fitted.
    """

    NAME = "SparkPrecalculated"
    predicts_pandas_frames = False

    def __init__(self, features: SparkDataFrame, prediction_label: str, model_label: Optional[str] = None) -> None:
        if prediction_label not in features.columns:
            raise ValueError(f"Prediction column {prediction_label!r} is not a column of the given frame.")
        super().__init__(model_label=model_label)
        # Every prediction reads the stored rows again: keep them at hand for the model's lifetime.
        self.features = features.persist()
        self.prediction_label = prediction_label
        self.model_fitted = self

    def fit(self, x: Any, y: Any) -> None:  # type: ignore[override]
        """The predictions are given: there is nothing to fit."""

    def predict(self, x: SparkDataFrame) -> SparkDataFrame:
        """`x` with its stored prediction: every row of `x` stays, with a null prediction where no
        stored row matches, and once per distinct stored row that matches. A row matches a stored row
        that agrees with it on every column both share, a missing value agreeing with a missing value."""
        if not isinstance(x, SparkDataFrame):
            raise ValueError(f"{self.NAME} can only predict on a spark dataframe")
        feature_cols = self.features.columns
        present = set(x.columns)
        join_cols = [name for name in feature_cols if name in present]
        if not join_cols:
            raise ValueError(
                f"{self.NAME} cannot match rows: the frame shares no column with the stored predictions "
                f"({', '.join(feature_cols)})."
            )
        stored = self.features.dropDuplicates(feature_cols)
        # A missing value matches a missing value, as the rows of a pandas frame are matched: an equi-join
        # would find no prediction for any row with a gap in a key. The stored side's columns take names of
        # their own, so that neither a frame derived from the same rows nor a shared name is ambiguous.
        tag = uuid.uuid4().hex
        keys = {name: f"_key_{index}_{tag}" for index, name in enumerate(join_cols)}
        predicted = f"_prediction_{tag}"
        renamed = stored.select(*[column(name).alias(keys[name]) for name in join_cols],
                                column(self.prediction_label).alias(predicted))
        matched = [column(name).eqNullSafe(psf.col(keys[name])) for name in join_cols]
        df_with_predictions = x.join(renamed, on=matched, how="left")
        return df_with_predictions.select(*[column(name) for name in x.columns],
                                          psf.col(predicted).alias(self.prediction_label))


def _default_features(df: SparkDataFrame, target_label: Optional[str], exclude_labels: List[str]) -> List[str]:
    excluded = set(exclude_labels) | {target_label}
    return [field.name for field in df.schema.fields if field.name not in excluded]


def _predicted_type(model: Any) -> str:
    """The Spark type of what the model predicts: that of a classifier's classes (text, flags or whole
    numbers as they are), doubles for anything else, as a regressor gives them."""
    estimator = getattr(model, "model_fitted", None) or model
    classes = getattr(estimator, "classes_", None)
    if classes is None:
        return "double"
    kind = np.asarray(classes).dtype
    if kind == np.bool_:
        return "boolean"
    if np.issubdtype(kind, np.integer):
        return "long"
    if np.issubdtype(kind, np.floating):
        return "double"
    return "string"


@proxy_calculation_for_type("predictions", SparkDataFrame)
@proxy_calculation_for_type("predictions", SparkClassicDataFrame)
def predictions_from_sklearn(
    model: Any,
    df: SparkDataFrame,
    feature_cols: Optional[List[str]] = None,
    prediction_label: Optional[str] = None,
    target_label: Optional[str] = None,
    exclude_labels: Optional[List[str]] = None,
) -> Tuple[SparkDataFrame, str]:
    """(`df` with the model's predictions in column `prediction_label`, that column's name).

    The model predicts on pandas frames of the feature columns, batch by batch on the executors, to
    which it travels once. A classifier's predictions have the type of its classes (text, flags, whole
    numbers), anything else's are doubles; numeric predictions beside a numeric target take its type.
    A `SparkPrecalculatedModel` looks its predictions up instead, in its own prediction column.
    """
    if type(model) is SparkPrecalculatedModel:
        return model.predict(df), model.prediction_label
    if prediction_label is None:
        prediction_label = "predictions"
    if feature_cols is None:
        feature_cols = _default_features(df, target_label, exclude_labels or [])
    names = list(feature_cols)
    clf_model = df.sparkSession.sparkContext.broadcast(model)

    predicted_type = _predicted_type(model)

    def predict_batch(*cols: pd.Series) -> pd.Series:
        X = pd.concat(cols, axis=1)
        X.columns = names
        # A batch holds a missing text or flag as None, which a model fitted on pandas rows (NaN there)
        # takes for a value of its own or refuses: it gets NaN, as on the driver. Written out here, for the
        # executors need no import of this library.
        for name in X.columns:
            if X[name].dtype == object and X[name].isna().any():
                X[name] = X[name].where(X[name].notna(), np.nan)
        predicted = pd.Series(clf_model.value.predict(X))
        # Arrow writes text from text: classes such as numpy's own strings are made plain ones.
        return predicted.astype(object) if predicted_type == "string" else predicted

    predict_pandas_udf = psf.pandas_udf(predict_batch, predicted_type)
    df = df.withColumn(prediction_label, predict_pandas_udf(*[column(name) for name in names]))
    if target_label is not None:
        label_datatype = df.schema[target_label].dataType
        # Text is never cast to numbers (under ANSI that fails, else it gives nulls): only numbers follow the target.
        if predicted_type in ("long", "double") and isinstance(label_datatype, NumericType):
            df = df.withColumn(prediction_label, column(prediction_label).cast(label_datatype))
    return df, prediction_label
