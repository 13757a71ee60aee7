"""Generated frames of the kinds users bring, each built as a pandas and as a Spark bias dataset from the same
rows: the data-quality, duplicate-row, bias, drift and outlier scans give the same values and verdicts on both back
ends in either ANSI mode, and refuse alike where one refuses.

The shapes are every column kind, each at the next of the sizes in turn, not picked by hand (two shapes hold a
column of each of several kinds: numbers at the ends of the doubles, and what else users bring); the comparison
data are rows of the same kinds drawn from another seed. (Rows reordered are no comparison: a Spark frame has no row
order, so Spark datasets compare a column's values as a multiset where pandas datasets compare them row by row.)"""

import datetime
import decimal

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")

import ovix_vantrel.spark  # noqa: E402,F401 - switches the Spark back-end on
from ovix_vantrel.core import projects  # noqa: E402
from ovix_vantrel.core.biasparams import BiasParams  # noqa: E402
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder  # noqa: E402
from ovix_vantrel.spark.datasets import BiasSparkDatasetBuilder  # noqa: E402
from tests.spark.test_spark_scan_parity import EVERY_DRIFT, _assert_same, _outcome  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning",
                                        "ignore::RuntimeWarning")

PARAMS = BiasParams("g", "a", "b", 1, 0)


def _extra_column(kind: str, rng: np.random.Generator, rows: int) -> pd.Series:
    if kind == "all missing":
        return pd.Series([np.nan] * rows)
    if kind == "one value besides missing":
        return pd.Series(np.where(rng.random(rows) < 0.5, 7.0, np.nan))
    if kind == "text with missing":
        return pd.Series(rng.choice(np.array(["alpha", "beta", None], dtype=object), rows), dtype=object)
    if kind == "dates":
        return pd.Series(pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 400, rows), unit="D"))
    if kind == "dates as date objects, past 2262":
        days = rng.integers(0, 400, rows).tolist()
        return pd.Series([datetime.date(2290, 1, 1) + datetime.timedelta(days=day) for day in days], dtype=object)
    if kind == "64-bit integers near both ends":
        return pd.Series(rng.choice([-1, 1], rows) * (2**63 - 1 - rng.integers(0, 1000, rows)))
    if kind == "decimals":
        return pd.Series([decimal.Decimal(f"{value:.3f}") for value in rng.normal(0.0, 5.0, rows)], dtype=object)
    if kind in ("digits as text", "labels as digits"):
        return pd.Series(rng.choice(np.array(["1", "2", "10"], dtype=object), rows), dtype=object)
    return pd.Series(pd.Categorical(rng.choice(["lo", "mid"], rows), categories=["lo", "mid", "hi"]))


def _extra_columns(kind: str, rng: np.random.Generator, rows: int, draw: int) -> dict:
    """The shape's own columns: one, or for the shapes of several kinds, a column per kind (``draw`` 1 is
    the comparison data, where a column may hold what the base lacks)."""
    largest = 1.7976931348623157e308
    if kind == "numbers at the ends of the doubles":
        return {"extra": pd.Series(rng.choice([np.inf, -np.inf, np.nan], rows)),
                "zeros": pd.Series(rng.choice([-0.0, 0.0, 1.5], rows)),
                "subnormal": pd.Series(rng.normal(0.0, 1.0, rows) * 1e-310),
                "largest": pd.Series(rng.choice([-1.0, 1.0], rows) * rng.uniform(0.5, 0.95, rows) * largest)}
    if kind == "what users bring besides":
        return {"extra": pd.Series(["x" * 5000 + letter for letter in rng.choice(list("ab"), rows)], dtype=object),
                "one": pd.Series(np.full(rows, 4.25)),
                "gone": pd.Series(rng.normal(0.0, 1.0, rows).round(2) if draw == 0 else np.full(rows, np.nan)),
                "new": pd.Series(rng.choice(["p", "q"] if draw == 0 else ["q", "r", "s"], rows), dtype=object)}
    return {"extra": _extra_column(kind, rng, rows)}


KINDS = ["all missing", "one value besides missing", "text with missing", "category with unused categories", "dates",
         "digits as text", "labels as digits", "numbers at the ends of the doubles", "what users bring besides",
         "decimals", "dates as date objects, past 2262", "64-bit integers near both ends"]
# Rows per part, taken in turn: one (a part of a single row) and a dozen.
SIZES = [1, 12]
SHAPES = [(kind, SIZES[index % len(SIZES)]) for index, kind in enumerate(KINDS)]
# Dates again, in groups large enough for the neighbourhoods of individual fairness.
SHAPES.append(("dates", 40))


def _frame(kind: str, rows: int, draw: int = 0) -> pd.DataFrame:
    """Training and validation rows of one seed (per shape and draw), then their first quarter again: rows
    that repeat, missing cells included."""
    rng = np.random.default_rng([SHAPES.index((kind, rows)), draw])
    count = 2 * rows
    frame = pd.DataFrame({"x": rng.normal(0.0, 1.0, count).round(2), "g": rng.choice(["a", "b"], count),
                          **_extra_columns(kind, rng, count, draw), "y": rng.integers(0, 2, count)})
    frame["pred"] = np.where(rng.random(count) < 0.7, frame["y"], 1 - frame["y"])
    if kind == "labels as digits":
        frame[["y", "pred"]] = frame[["y", "pred"]].astype(str).astype(object)
    if kind == "what users bring besides":
        frame["pred"] = frame["pred"].astype(float)  # predictions at exactly 0.0 and 1.0
    return pd.concat([frame, frame.iloc[: max(1, count // 4)]], ignore_index=True)


ROLES = dict(label="y", prediction="pred", bias_params=PARAMS, register_creation=False)


def _datasets(session, frame: pd.DataFrame, name: str):
    half = len(frame) // 2
    parts = frame.iloc[:half], frame.iloc[half:]
    spark_parts = (session.createDataFrame(part) for part in parts)
    return (
        BiasDatasetBuilder.datasets(training_features=parts[0], validation_features=parts[1], name=name, **ROLES),
        BiasSparkDatasetBuilder.datasets(training_features=next(spark_parts), validation_features=next(spark_parts),
                                         name=name, **ROLES),
    )


SCANS = [("scan_data_issues", {}), ("scan_duplicate_rows", {}), ("scan_bias_metrics", {}),
         ("scan_drift_metrics", EVERY_DRIFT), ("scan_outliers", {"threshold": 1.0})]


def _instants_as_datetimes(outcome: dict) -> dict:
    """The outcome with each date of an issue as a `datetime`: the same instant comes back as a NumPy
    `datetime64` from pandas and as a `datetime` from Spark, which this table does not judge."""
    def plain(value):
        return pd.Timestamp(value).to_pydatetime() if isinstance(value, np.datetime64) else value

    return {**outcome, "issues": [(key, tuple(plain(value) for value in values)) for key, values in outcome["issues"]]}


def _same_refusal(expected: Exception, found):
    assert isinstance(found, Exception), f"pandas refused with {expected!r}, Spark scanned"
    assert (type(found), str(found)) == (type(expected), str(expected))


_BUILT: dict = {}


def _built(spark, kind: str, rows: int) -> dict:
    """Per back end, (dataset, comparison dataset) of the shape, made once per Spark session for both ANSI
    modes (a lost session's frames cannot be read)."""
    key = (spark, kind, rows)
    if key not in _BUILT:
        base = _frame(kind, rows)
        comparison = _frame(kind, rows, draw=1)
        _BUILT[key] = dict(zip(("pandas", "spark"), zip(_datasets(spark, base, "base"),
                                                        _datasets(spark, comparison, "comparison"))))
    return _BUILT[key]


@pytest.mark.parametrize("kind, rows", SHAPES, ids=[f"{kind}-{rows}" for kind, rows in SHAPES])
def test_a_generated_shape_scans_alike_on_both_back_ends(db, spark, session, kind, rows):
    datasets = _built(spark, kind, rows)
    project = projects.open(f"generated {kind} {rows}")
    snapshots = {backend: project.snapshots.create(name=backend, dataset=dataset, comparison_dataset=other,
                                                   model=None, bias_params=PARAMS)
                 for backend, (dataset, other) in datasets.items()}
    for scan, arguments in SCANS:
        expected = _outcome(db, snapshots["pandas"], scan, arguments)
        found = _outcome(db, snapshots["spark"], scan, arguments)
        if isinstance(expected, Exception):
            _same_refusal(expected, found)
        else:
            assert not isinstance(found, Exception), f"{scan}: {found!r}"
            _assert_same(_instants_as_datetimes(expected), found)
