"""The summary histograms a snapshot records of a Spark dataset, all columns at once, are the
column-by-column histograms."""

import math

import pytest

pytest.importorskip("pyspark")

from ovix_vantrel.core import projects  # noqa: E402
from ovix_vantrel.spark.datasets import SimpleSparkDataset, SimpleSparkDatasetBuilder  # noqa: E402
from ovix_vantrel.spark.summaries import spark_summary_histograms, summarise  # noqa: E402
from tests.spark.spark_jobs import count_all_jobs  # noqa: E402

COLUMNS = ["real", "small whole", "wide few", "wide many", "constant", "empty", "text", "flag"]
SCHEMA = ("real double, `small whole` long, `wide few` long, `wide many` long, constant double, empty double, "
          "text string, flag boolean, y long")


def _row(i):
    real = [math.nan, math.inf, None][i % 3] if i % 11 == 0 else i * 0.37 - 20
    return (real, i % 7, [0, 1000, 5000][i % 3], i * 13, 2.5, None, [None, "b", "a", "c"][i % 4] , i % 2 == 0, i % 2)


def test_summaries_of_all_columns_equal_each_columns_histogram(session):
    rows = [_row(i) for i in range(300)]
    frame = session.createDataFrame(rows, SCHEMA)
    dataset = SimpleSparkDataset(frame, None, None, feature_names=COLUMNS, categorical_features=["text", "flag"],
                                 continuous_features=[c for c in COLUMNS if c not in ("text", "flag")], target_name="y")
    names = [*COLUMNS, "y"]
    found = spark_summary_histograms(dataset, names, 15)
    assert list(found) == names
    for name in names:
        assert list(map(list, found[name])) == list(map(list, dataset.histogram(name, 15))), name


@pytest.mark.parametrize(
    ("kind", "values", "expected"),
    [
        ("double", [-0.0, 0.0, 1.0, 2.0, -0.0, None], [["0", "1", "2"], [3, 1, 1]]),
        ("long", [-3, -1, -3, 96, None], [["-3", "-1", "96"], [2, 1, 1]]),
        ("double", [-0.0, 0.0, 500.0, -300.0, math.nan], [["-300", "0", "500"], [1, 2, 1]]),
        ("double", [1e20, 1e20, 1e20 + 16384, math.inf], [[str(int(1e20)), str(int(1e20 + 16384))], [2, 1]]),
        ("long", [-5 * 10**15, 0, 7, -5 * 10**15], [[str(-5 * 10**15), "0", "7"], [2, 1, 1]]),
        ("double", [None, math.nan, -math.inf], [[], []]),
        ("double", [0.5, 1.25, 9.75, -2.0, 9.75, math.nan], None),
        ("string", ["b", None, "a", "b", "", "a", "b"], [["b", "a", ""], [3, 2, 1]]),
    ],
)
def test_summary_of_edge_columns_equals_the_columns_histogram(session, kind, values, expected):
    frame = session.createDataFrame([(value, i % 2) for i, value in enumerate(values)], f"v {kind}, y long")
    dataset = SimpleSparkDataset(frame, None, None, feature_names=["v"], categorical_features=[],
                                 continuous_features=["v"], target_name="y")
    found = [list(part) for part in spark_summary_histograms(dataset, ["v", "y"], 15)["v"]]
    assert found == [list(part) for part in dataset.histogram("v", 15)]
    if expected is not None:
        assert found == expected


# Per dataset: the builder's reading pass and the pass that fills the cache and checksums it (each an
# aggregation of at most three jobs, a distinct count among them) and one count of the cached rows.
BUILD_JOBS = 9


@pytest.mark.parametrize("roles", [{"cat_col": ["text", "codes"]}, {}], ids=["listed", "guessed"])
def test_a_built_dataset_reads_its_frame_twice_and_its_snapshot_runs_no_job(session, db, roles):
    rows = [(i * 0.37 - 20, i % 5, [None, "b", "a"][i % 3], str(i % 9), i % 2) for i in range(300)]
    frames = [session.createDataFrame(rows[k::2], "real double, codes long, text string, digits string, y long")
              for k in (0, 1)]
    built = []
    for frame, name in zip(frames, ("base", "comparison")):
        jobs = count_all_jobs(session, lambda: built.append(SimpleSparkDatasetBuilder.datasets(
            training_features=frame, label="y", name=name, register_creation=False, **roles)))
        assert jobs <= BUILD_JOBS, name
    base, comparison = built
    created = []
    assert count_all_jobs(session, lambda: created.append(projects.open("summaries").snapshots.create(
        name="two passes", dataset=base, comparison_dataset=comparison, model=None))) == 0
    # What the build counted is what a summary counted afresh gives; the digits are numbers.
    names = ["real", "codes", "text", "digits", "y"]
    assert base.is_numerical("digits") and dict(base._built_summary[1]) == summarise(base, names, 15)
    assert created[0].id is not None


# Names that a Spark SQL text must quote, and names of the checksum pass's own columns: the build's
# checksums and summary are those of the columns themselves.
@pytest.mark.parametrize("name", ["a`b", "a.b", "x y", "it's", "select", "part", "hash", "_measured_0"])
def test_checksums_and_summaries_of_columns_of_any_name_are_those_of_the_columns(session, name):
    from pyspark.sql import functions as F

    from ovix_vantrel.core.datasets.clauses import Dialect, quote_name
    from ovix_vantrel.spark.datasets.utils import checksum_text, wrap_int64

    quoted = quote_name(name, Dialect.SPARK_SQL)
    rows = [(float(i % 7) if i % 5 else None, ["u", "v", None][i % 3], i % 2) for i in range(60)]
    frame = session.createDataFrame(rows, f"{quoted} double, `text` string, t long")
    dataset = SimpleSparkDatasetBuilder.datasets(training_features=frame, label="t", register_creation=False)
    hashes = frame.select(F.xxhash64(*[F.col(quote_name(c, Dialect.SPARK_SQL)) for c in frame.columns])).collect()
    assert dataset._checksum["training_data"] == checksum_text(wrap_int64(sum(row[0] for row in hashes)))
    found = spark_summary_histograms(dataset, [name, "text", "t"], 15)
    assert count_all_jobs(session, lambda: spark_summary_histograms(dataset, [name, "text", "t"], 15)) == 0
    for column in (name, "text", "t"):
        assert list(map(list, found[column])) == list(map(list, dataset.histogram(column, 15))), column
