"""On Spark datasets as on pandas ones, an argument of a test operation that cannot mean anything is refused
before any scan is recorded, with the same message; an accepted bound of None is no bound."""

import re

import pytest

pytest.importorskip("pyspark")

import ovix_vantrel.spark  # noqa: E402,F401 - switches the Spark back-end on
from ovix_vantrel.core import projects  # noqa: E402
from ovix_vantrel.core.db.models import Scan  # noqa: E402
from tests.core.library.conftest import LABEL  # noqa: E402
from tests.core.library.test_argument_refusals import REFUSALS, WITH_OTHER  # noqa: E402
from tests.spark.test_spark_scan_parity import PARAMS, datasets, frames  # noqa: E402,F401 - fixtures

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")

# The operations with a Spark road; each row of the pandas table of these runs here too, but for the
# column names the census frame has and the small frame lacks.
SPARK_OPERATIONS = {
    "scan_accuracy_metrics", "scan_bias_metrics", "scan_drift_metrics", "scan_target_drift_metrics",
    "scan_missing_data", "scan_sparsity", "scan_outliers", "scan_drift_metrics_rca", "scan_target_drift_metrics_rca",
    "scan_fingerprints", "scan_data_changes",
}
ROWS = [row for row in REFUSALS if row[0] in SPARK_OPERATIONS and "hours-per-weak" not in str(row[1])
        and "educaton" not in str(row[1]) and LABEL not in str(row[1])] + [
    # The small frame's own target.
    ("scan_drift_metrics", dict(features=["age", "income"]), ValueError, "features names the target 'income'"),
    ("scan_drift_metrics_rca", dict(features=["income"]), ValueError, "features names the target 'income'"),
]


@pytest.fixture
def snapshot(db, session, datasets):
    base, comparison = datasets["spark"]
    project = projects.open("arguments on Spark")
    return project.snapshots.create(name="spark", dataset=base, comparison_dataset=comparison, model=None,
                                    bias_params=PARAMS)


@pytest.mark.parametrize(("operation", "arguments", "error", "message"), ROWS,
                         ids=[f"{row[0]}-{'-'.join(row[1])}-{index}" for index, row in enumerate(ROWS)])
def test_an_argument_that_cannot_mean_anything_is_refused_unrecorded_on_spark(
    db, snapshot, operation, arguments, error, message
):
    call = getattr(snapshot, operation)
    with pytest.raises(error, match=re.escape(message)):
        call(snapshot, **arguments) if operation in WITH_OTHER else call(**arguments)
    assert db.query(Scan).all() == []


def test_a_bound_of_none_is_no_bound_on_spark(snapshot):
    _, flagged, _ = snapshot.scan_accuracy_metrics(thresholds={"accuracy": (0.99, None)}, metric_filter=["accuracy"])
    _, unbounded, _ = snapshot.scan_accuracy_metrics(thresholds={"accuracy": (None, None)},
                                                     ignore_upper_threshold=False, metric_filter=["accuracy"])
    assert len(flagged) == 1 and flagged.loc[0, "metric_value"] < 0.99 and unbounded.empty


def test_a_given_part_without_rows_is_refused_when_the_spark_dataset_is_built(spark, frames):
    from ovix_vantrel.spark.datasets import BiasSparkDatasetBuilder
    from ovix_vantrel.spark.datasets.builders.simple_dataset_builder import DatasetError
    from tests.spark.test_spark_scan_parity import ROLES

    base, _ = frames
    training = spark.createDataFrame(base)
    with pytest.raises(DatasetError, match="^The validation dataframe has no rows"):
        BiasSparkDatasetBuilder.datasets(training_features=training, validation_features=training.limit(0),
                                         name="empty validation", **ROLES)


@pytest.mark.parametrize("parts, named", [
    ({"features": 1}, "The given dataframe holds"),
    ({"training_features": 1}, "The training dataframe holds"),
    ({"training_features": 1, "validation_features": 1}, "The training dataframe and the validation dataframe hold"),
])
def test_frames_of_columns_alone_are_refused_naming_them(spark, frames, parts, named):
    """A frame read from an empty file, or filtered to nothing: the build says which frames hold no rows,
    as the pandas build does, rather than that no data was given."""
    from ovix_vantrel.spark.datasets import SimpleSparkDatasetBuilder
    from ovix_vantrel.spark.datasets.builders.simple_dataset_builder import DatasetError

    empty = spark.createDataFrame(frames[0]).limit(0)
    build = SimpleSparkDatasetBuilder.dataset if "features" in parts else SimpleSparkDatasetBuilder.datasets
    with pytest.raises(DatasetError, match=f"^No feature data provided. {named} columns but no rows: build the dataset "
                                           "from frames that hold the data's rows.$"):
        build(**{name: empty for name in parts}, label="income", name="no rows", register_creation=False)
