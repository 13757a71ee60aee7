"""The Spark model adapters: stored predictions looked up by their rows, a fitted model applied batch
by batch, and the "predictions" calculation they register only once imported."""

import os
import re
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

pytest.importorskip("pyspark")

from ovix_vantrel.spark.models import SparkPrecalculatedModel, predictions_from_sklearn  # noqa: E402


def test_predictions_are_registered_only_once_the_models_package_is_imported():
    script = textwrap.dedent(
        """
        import ovix_vantrel.spark
        from pyspark.sql.classic.dataframe import DataFrame as Classic
        from pyspark.sql.dataframe import DataFrame as Frame
        from ovix_vantrel.core.calculation_handlers import get_calculation_handler
        assert [get_calculation_handler("predictions", c) for c in (Classic, Frame)] == [None, None]
        import ovix_vantrel.spark.models as models
        assert models.__all__ == ["SparkPrecalculatedModel", "predictions_from_sklearn"]
        assert all(get_calculation_handler("predictions", c) is models.predictions_from_sklearn
                   for c in (Classic, Frame))
        """
    )
    subprocess.run([sys.executable, "-c", script], check=True, timeout=300)


@pytest.fixture
def stored(spark):
    return spark.createDataFrame([(1, "a", 0), (1, "a", 0), (2, "b", 1)], "id long, f1 string, pred long")


def rows(frame):
    return sorted((tuple(row) for row in frame.collect()), key=repr)


def test_precalculated_model_fields(stored):
    first, second = SparkPrecalculatedModel(stored, "pred"), SparkPrecalculatedModel(stored, "pred")
    assert re.fullmatch(r"SparkPrecalculated_[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}", first.model_label)
    assert first.model_label != second.model_label
    assert SparkPrecalculatedModel(stored, "pred", model_label="mine").model_label == "mine"
    assert first.isfitted and first.model_fitted is first
    assert first.fit(None, None) is None and first.features.is_cached
    with pytest.raises(ValueError, match="^SparkPrecalculated can only predict on a spark dataframe$"):
        first.predict(pd.DataFrame({"id": [1]}))
    with pytest.raises(ValueError, match="'score' is not a column"):
        SparkPrecalculatedModel(stored, "score")


@pytest.mark.parametrize(
    "x_rows, x_schema, extra_stored, expected_columns, expected",
    [
        # Duplicate stored rows collapse; an unknown row gets no prediction.
        ([(1, "a"), (3, "c")], "id long, f1 string", [], ["id", "f1", "pred"], [(1, "a", 0), (3, "c", None)]),
        # Two stored predictions for one row: the row comes back once with each.
        ([(1, "a")], "id long, f1 string", [(1, "a", 1)], ["id", "f1", "pred"], [(1, "a", 0), (1, "a", 1)]),
        # A column the stored frame lacks passes through and matches nothing.
        ([(2, 9.5)], "id long, extra double", [], ["id", "extra", "pred"], [(2, 9.5, 1)]),
        # A missing key matches a stored row missing it, as on pandas; a missing key matches no given one.
        ([(2, None), (1, None)], "id long, f1 string", [(2, None, 0)], ["id", "f1", "pred"],
         [(2, None, 0), (1, None, None)]),
    ],
)
def test_precalculated_predictions_join_on_the_shared_columns(spark, stored, x_rows, x_schema, extra_stored,
                                                             expected_columns, expected):
    features = stored.union(spark.createDataFrame(extra_stored, stored.schema)) if extra_stored else stored
    model = SparkPrecalculatedModel(features, "pred")
    found = model.predict(spark.createDataFrame(x_rows, x_schema))
    assert found.columns == expected_columns and rows(found) == sorted(expected, key=repr)
    scored, column = predictions_from_sklearn(model, spark.createDataFrame(x_rows, x_schema),
                                              prediction_label="ignored", target_label="id")
    assert column == "pred" and rows(scored) == rows(found)


def test_precalculated_model_refuses_a_frame_without_shared_columns(spark, stored):
    with pytest.raises(ValueError, match="shares no column"):
        SparkPrecalculatedModel(stored, "pred").predict(spark.createDataFrame([(1,)], "other long"))


_PREDICT_BATCH_BY_BATCH = """
import numpy as np
import pandas as pd
from pyspark.sql import SparkSession
from pyspark.sql.types import LongType
from sklearn.compose import ColumnTransformer
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder
from sklearn.tree import DecisionTreeClassifier

from ovix_vantrel.core.models import Model
from ovix_vantrel.spark.models import predictions_from_sklearn

rng = np.random.default_rng(3)
training = pd.DataFrame({"a": rng.normal(size=60), "b": rng.normal(size=60), "note": rng.normal(size=60)})
training["y"] = ((training["a"] + training["b"]) > 0).astype(np.int64)
spark = SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false").getOrCreate()
for wrap, kwargs, features, column, dtype in [
    (False, {"target_label": "y", "exclude_labels": ["note"]}, ["a", "b"], "predictions", LongType()),
    # Without a target the predictions keep the type of the classifier's classes.
    (True, {"prediction_label": "p", "exclude_labels": ["note", "y"]}, ["a", "b"], "p", LongType()),
    (False, {"feature_cols": ["a", "b"], "prediction_label": "note"}, ["a", "b"], "note", LongType()),
]:
    estimator = DecisionTreeClassifier(random_state=0).fit(training[features], training["y"])
    model = Model(model_fitted=estimator) if wrap else estimator
    frame = spark.createDataFrame(training)
    scored, name = predictions_from_sklearn(model, frame, **kwargs)
    assert name == column and scored.schema[column].dataType == dtype, (name, scored.schema)
    assert scored.columns == list(frame.columns) + ([] if column in frame.columns else [column]), scored.columns
    found = scored.toPandas()
    assert np.array_equal(found[column].to_numpy(dtype=np.float64), estimator.predict(found[features])), column
# A text with gaps, NaN in the pandas rows the model was fitted on and learnt as a category of its own:
# it predicts the Spark rows as it predicts those pandas rows.
cities = pd.Series(rng.choice(["Lyon", "Nice"], 60), dtype=object)
cities[::4] = np.nan
words = training.assign(city=cities, y=cities.isna().astype(np.int64))
encode = ColumnTransformer([("words", OneHotEncoder(handle_unknown="ignore"), ["city"])], remainder="passthrough")
estimator = make_pipeline(encode, DecisionTreeClassifier(random_state=0)).fit(words[["a", "city"]], words["y"])
scored, name = predictions_from_sklearn(Model(model_fitted=estimator), spark.createDataFrame(words),
                                        feature_cols=["a", "city"], target_label="y")
found = scored.toPandas()
assert found["a"].tolist() == words["a"].tolist()
assert found[name].tolist() == estimator.predict(words[["a", "city"]]).tolist(), found[name].tolist()
print("predicted")
"""


def test_fitted_models_predict_batch_by_batch(tmp_path):
    # The model runs on the executors, which need its packages: the session of a script that applies a model
    # names its own interpreter for them, as the README says.
    env = {name: os.environ[name] for name in ("PATH", "HOME", "JAVA_HOME", "LANG") if name in os.environ}
    env.update(PYSPARK_PYTHON=sys.executable, XDG_DATA_HOME=str(tmp_path / "data"))
    result = subprocess.run([sys.executable, "-c", _PREDICT_BATCH_BY_BATCH], env=env, capture_output=True, text=True,
                            timeout=1800)
    assert result.returncode == 0 and result.stdout.splitlines()[-1] == "predicted", \
        result.stdout[-3000:] + result.stderr[-3000:]


_SCORED_WITHOUT_THE_ADAPTERS = """
import pandas as pd
from pyspark.sql import SparkSession
from sklearn.tree import DecisionTreeClassifier

import ovix_vantrel.spark
from ovix_vantrel.core import projects
from ovix_vantrel.core.models import Model
from ovix_vantrel.spark.datasets import SimpleSparkDatasetBuilder

rows = pd.DataFrame({"a": [0.1 * i for i in range(40)], "y": [i % 3 % 2 for i in range(40)]})
spark = SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false").getOrCreate()
dataset = SimpleSparkDatasetBuilder.datasets(
    training_features=spark.createDataFrame(rows[:20]), validation_features=spark.createDataFrame(rows[20:]),
    label="y", cont_col=["a"], name="rows", register_creation=False)
model = Model(model_fitted=DecisionTreeClassifier(random_state=0).fit(rows[["a"]], rows["y"]))
snapshot = projects.open("no adapters").snapshots.create(name="s", dataset=dataset, comparison_dataset=None, model=model)
try:
    snapshot.scan_accuracy_metrics()
except ValueError as error:
    print(error)
"""


def test_a_spark_scan_with_a_fitted_model_and_no_adapters_says_what_to_import(tmp_path):
    # A script that switches the Spark back-end on but never imports the model adapters: the model would be
    # handed the Spark frame itself.
    from ovix_vantrel.core.algorithms.metric_dataset_decision_tree import NO_FRAME_PREDICTIONS

    env = {name: os.environ[name] for name in ("PATH", "HOME", "JAVA_HOME", "LANG") if name in os.environ}
    env.update(XDG_DATA_HOME=str(tmp_path / "data"))
    result = subprocess.run([sys.executable, "-c", _SCORED_WITHOUT_THE_ADAPTERS], env=env, capture_output=True,
                            text=True, timeout=1800)
    assert result.returncode == 0 and result.stdout.splitlines()[-1] == NO_FRAME_PREDICTIONS, \
        result.stdout[-3000:] + result.stderr[-3000:]
