"""A classifier whose labels are text, flags or whole numbers, scanned on Spark as on pandas: its predictions
given as a column, or made by the fitted model batch by batch, give the accuracy and bias values pandas gives,
in either ANSI mode."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

pytest.importorskip("pyspark")

import ovix_vantrel.spark  # noqa: E402,F401 - switches the Spark back-end on
from ovix_vantrel.core import projects  # noqa: E402
from ovix_vantrel.core.biasparams import BiasParams  # noqa: E402
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder  # noqa: E402
from ovix_vantrel.spark.datasets import BiasSparkDatasetBuilder  # noqa: E402
from tests.voters import CATEGORICAL, CONTINUOUS, IDENTIFIER, LABEL, LABEL_KINDS, split, voters  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")

# Every tested value an issue, so that the issue tables show them all.
ACCURACY = {name: (1.0, 1.0) for name in ("accuracy", "true_pos_rate", "true_neg_rate")}

GAPS = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]


def _frames(kind):
    encode, positive, negative = LABEL_KINDS[kind]
    frame = voters(300)
    frame[LABEL] = encode(frame[LABEL])
    frame["pred"] = encode(np.where(frame["statusquo"] > 0.2, "Y", "N"))
    return split(frame), BiasParams("sex", "M", "F", positive, negative)


def _roles(params):
    return dict(label=LABEL, prediction="pred", cat_col=[c for c in CATEGORICAL if c != "sex"], cont_col=CONTINUOUS,
                id_col=[IDENTIFIER], bias_params=params, register_creation=False)


def _values(table, value_column):
    rows = table[["name", value_column]].itertuples(index=False)
    return sorted((name, round(float(value), 12)) for name, value in rows)


@pytest.mark.parametrize("kind", list(LABEL_KINDS))
def test_predictions_of_any_label_kind_give_the_pandas_values(db, session, kind):
    (training, validation), params = _frames(kind)
    pandas_dataset = BiasDatasetBuilder.datasets(training_features=training, validation_features=validation,
                                                 name="pandas", **_roles(params))
    spark_dataset = BiasSparkDatasetBuilder.datasets(
        training_features=session.createDataFrame(training), validation_features=session.createDataFrame(validation),
        name="spark", **_roles(params))
    # The predictions are no feature of either kind.
    assert "pred" not in spark_dataset.continuous_features + spark_dataset.categorical_features
    assert sorted(spark_dataset.continuous_features) == sorted(pandas_dataset.continuous_features)
    project = projects.open(f"voters, {kind}")
    found = {}
    for backend, dataset in (("pandas", pandas_dataset), ("spark", spark_dataset)):
        snapshot = project.snapshots.create(name=backend, dataset=dataset, model=None, bias_params=params)
        accuracy = snapshot.scan_accuracy_metrics(thresholds=ACCURACY)
        bias = snapshot.scan_bias_metrics(thresholds=dict.fromkeys(GAPS, (0.0, 0.0)), metric_filter=GAPS)
        found[backend] = (_values(accuracy[1], "metric_value"), _values(bias[1], "metric_value"),
                          accuracy[0]["number_of_samples"].tolist())
    assert len(found["pandas"][0]) == 3 and len(found["pandas"][1]) == len(GAPS)
    assert found["spark"] == found["pandas"]



# Labels, predictions and outcome labels need not be of one kind: a flag equals the number of its
# value as on pandas, and predictions read as text of digits are the numbers the pandas dataset makes of them.
DIGITS = lambda votes: np.where(votes == "Y", "1", "0")  # noqa: E731 - a label read from text
MIXED_KINDS = [
    # (label, predictions, positive, negative)
    (LABEL_KINDS["flags"][0], LABEL_KINDS["flags"][0], 1, 0),
    (LABEL_KINDS["whole numbers"][0], LABEL_KINDS["whole numbers"][0], True, False),
    (LABEL_KINDS["flags"][0], LABEL_KINDS["whole numbers"][0], True, False),
    (LABEL_KINDS["whole numbers"][0], LABEL_KINDS["flags"][0], 1, 0),
    (LABEL_KINDS["whole numbers"][0], DIGITS, 1, 0),
]


def _shown(table, value_column):
    rows = table[["name", value_column]].itertuples(index=False)
    return sorted((name, None if np.isnan(value) else round(float(value), 12)) for name, value in rows)


@pytest.mark.parametrize("label_kind, pred_kind, positive, negative", MIXED_KINDS,
                         ids=["flags-by-numbers", "numbers-by-flags", "flag-labels-number-predictions",
                              "number-labels-flag-predictions", "digit-predictions"])
def test_labels_predictions_and_outcomes_of_different_kinds_compare_as_on_pandas(db, session, label_kind, pred_kind,
                                                                                 positive, negative):
    frame = voters(300)
    votes = frame[LABEL].to_numpy()
    frame[LABEL] = label_kind(votes)
    frame["pred"] = pred_kind(np.where(frame["statusquo"] > 0.2, "Y", "N"))
    training, validation = split(frame)
    params = BiasParams("sex", "M", "F", positive, negative)
    project = projects.open("voters, mixed kinds")
    found = {}
    for backend, build, parts in [
        ("pandas", BiasDatasetBuilder.datasets, (training, validation)),
        ("spark", BiasSparkDatasetBuilder.datasets, (session.createDataFrame(training),
                                                     session.createDataFrame(validation))),
    ]:
        dataset = build(training_features=parts[0], validation_features=parts[1], name=backend, **_roles(params))
        snapshot = project.snapshots.create(name=backend, dataset=dataset, model=None, bias_params=params)
        accuracy = snapshot.scan_accuracy_metrics(thresholds=ACCURACY, positive_outcome_label=positive,
                                                  negative_outcome_label=negative)
        bias = snapshot.scan_bias_metrics(thresholds=dict.fromkeys(GAPS, (0.0, 0.0)), metric_filter=GAPS)
        found[backend] = (_shown(accuracy[1], "metric_value"), _shown(bias[1], "metric_value"))
    assert len(found["pandas"][0]) == 3 and len(found["pandas"][1]) == len(GAPS)
    assert found["spark"] == found["pandas"]

_MODEL_ON_SPARK = """
import sys
sys.path.insert(0, {root!r})
from pyspark.sql import SparkSession
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

import ovix_vantrel.spark.models  # noqa: F401 - predictions batch by batch
from ovix_vantrel.core import projects
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.models import Model
from ovix_vantrel.spark.datasets import SimpleSparkDatasetBuilder
from tests.voters import CATEGORICAL, CONTINUOUS, IDENTIFIER, LABEL, LABEL_KINDS, split, voters

spark = SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false").getOrCreate()
roles = dict(label=LABEL, cat_col=CATEGORICAL, cont_col=CONTINUOUS, id_col=[IDENTIFIER], register_creation=False)
project = projects.open("voters on two back ends")
for kind, (encode, positive, negative) in LABEL_KINDS.items():
    frame = voters(300)
    frame[LABEL] = encode(frame[LABEL])
    training, validation = split(frame)
    encoder = ColumnTransformer([("words", OneHotEncoder(handle_unknown="ignore"), ["region", "sex"]),
                                 ("numbers", SimpleImputer(), CONTINUOUS)])
    estimator = make_pipeline(encoder, LogisticRegression(max_iter=500))
    estimator.fit(training.drop(columns=[LABEL]), training[LABEL])
    values = []
    for ansi in ("false", "true"):
        spark.conf.set("spark.sql.ansi.enabled", ansi)
        for backend, build, parts in [
            ("pandas", SimpleDatasetBuilder.datasets, (training, validation)),
            ("spark", SimpleSparkDatasetBuilder.datasets, (spark.createDataFrame(training),
                                                           spark.createDataFrame(validation))),
        ]:
            dataset = build(training_features=parts[0], validation_features=parts[1], name=backend, **roles)
            snapshot = project.snapshots.create(name=backend, dataset=dataset, model=Model(model_fitted=estimator))
            issues = snapshot.scan_accuracy_metrics(
                thresholds={{"accuracy": (1.0, 1.0), "true_pos_rate": (1.0, 1.0), "true_neg_rate": (1.0, 1.0)}},
                positive_outcome_label=positive, negative_outcome_label=negative)[1]
            values.append(sorted(zip(issues["metric"], issues["metric_value"].round(12))))
    assert len(values[0]) == 3 and all(found == values[0] for found in values), (kind, values)
    print(kind, values[0])
print("equal")
"""


def test_a_fitted_classifier_predicts_its_own_labels_on_spark(tmp_path):
    # The model runs on the executors, which need its packages: a script that applies a model to a Spark
    # frame names its own interpreter for them, as the README says.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    env = {name: os.environ[name] for name in ("PATH", "HOME", "JAVA_HOME", "LANG") if name in os.environ}
    env.update(PYSPARK_PYTHON=sys.executable, XDG_DATA_HOME=str(tmp_path / "data"))
    script = textwrap.dedent(_MODEL_ON_SPARK).format(root=root)
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=1800,
                            cwd=tmp_path)
    assert result.returncode == 0 and result.stdout.splitlines()[-1] == "equal", \
        result.stdout[-3000:] + result.stderr[-3000:]
