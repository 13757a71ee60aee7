"""The recommender and encoding metrics over Spark frames: exports and registration, input checks,
checkable values on small frames in either ANSI mode, the core dispatch, and the same numbers as the
pandas metrics on the same data."""

import math

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")

import ovix_vantrel.spark  # noqa: E402,F401
import ovix_vantrel.spark.metrics as spark_metrics  # noqa: E402
from pyspark.ml.linalg import Vectors  # noqa: E402
from pyspark.sql.classic.dataframe import DataFrame as ClassicFrame  # noqa: E402
from pyspark.sql.dataframe import DataFrame as Frame  # noqa: E402

from ovix_vantrel.core.metrics import encodings as core_encodings  # noqa: E402
from ovix_vantrel.core.metrics import recommender as core_recommender  # noqa: E402
from ovix_vantrel.core.metrics.encodings.metrics import get_proxy_metric_handler as encoding_handler  # noqa: E402
from ovix_vantrel.core.metrics.recommender.metrics import get_proxy_metric_handler as recommender_handler  # noqa: E402
from ovix_vantrel.spark.metrics import encodings as spark_encodings  # noqa: E402
from ovix_vantrel.spark.metrics import recommender as spark_recommender  # noqa: E402
from ovix_vantrel.spark.metrics.recommender import metrics as rec  # noqa: E402

RECOMMENDER_NAMES = [
    "precision", "recall_score", "f1_score", "map_at_k", "mar_at_k", "ndcg", "mae", "rmse", "coverage",
    "personalisation", "intra_list_similarity", "concept_drift", "prediction_drift", "reconstruction_loss",
]
PAIRS = "user_id long, item_id string, score double"
LABELS = "user_id long, item_id string, rating double"
METADATA = "item_id string, f1 double, f2 double"


def same(found, expected, rel=1e-9):
    if isinstance(expected, float) and math.isnan(expected):
        return isinstance(found, float) and math.isnan(found)
    return found == pytest.approx(expected, rel=rel, abs=1e-12)


# ---- exports and registration --------------------------------------------------------------------


def test_exports_in_their_order():
    assert spark_metrics.__all__ == [
        "spark_accuracy", "spark_true_pos_rate", "spark_true_neg_rate", "spark_equal_odds_tnr",
        "spark_demographic_parity", "spark_equal_opportunity", "spark_equal_odds_tpr", "spark_hypercube_iou",
        "spark_encoding_drift", "spark_concept_drift", "spark_coverage", "spark_f1_score",
        "spark_intra_list_similarity", "spark_mae", "spark_map_at_k", "spark_mar_at_k", "spark_ndcg",
        "spark_personalisation", "spark_precision", "spark_prediction_drift", "spark_recall_score", "spark_rmse",
        "spark_metric_diff",
    ]
    assert spark_recommender.__all__ == spark_metrics.__all__[9:22]
    assert spark_encodings.__all__ == ["spark_hypercube_iou", "spark_encoding_drift"]
    assert all(hasattr(spark_metrics, name) for name in spark_metrics.__all__)
    assert not hasattr(spark_recommender, "spark_reconstruction_loss")


def test_every_metric_is_registered_for_both_frame_classes_only():
    subclass = type("Sub", (ClassicFrame,), {})
    for name in RECOMMENDER_NAMES:
        function = getattr(rec, f"spark_{name}")
        assert recommender_handler(name, Frame) is function and recommender_handler(name, ClassicFrame) is function
        assert recommender_handler(name, subclass) is None
    for name in ("encoding_drift", "hypercube_iou"):
        function = getattr(spark_encodings, f"spark_{name}")
        assert encoding_handler(name, Frame) is function and encoding_handler(name, ClassicFrame) is function


# ---- input checks --------------------------------------------------------------------------------


def _empty(spark, columns):
    return spark.createDataFrame([], ", ".join(f"`{name}` double" for name in columns))


FULL = ["user_id", "item_id", "score"]


@pytest.mark.parametrize(
    "metric, pred_cols, label_cols, kwargs, error, message",
    [
        ("precision", ["score"], FULL, {}, ValueError, 'Unable to find user column "user_id" in predictions.'),
        ("recall_score", ["user_id", "score"], FULL, {}, ValueError,
         'Unable to find item column "item_id" in predictions.'),
        ("mae", FULL, ["item_id", "rating"], {}, ValueError,
         'Unable to find user column "user_id" in labels/ground truth.'),
        ("f1_score", FULL, ["user_id", "rating"], {}, ValueError,
         'Unable to find item column "item_id" in labels/ground truth.'),
        ("rmse", FULL, ["u", "i", "rating"], {"user_col": "u", "item_col": "i"}, ValueError,
         'Unable to find user column "u" in predictions.'),
        ("map_at_k", ["x"], ["x"], {"k": 0}, ValueError, "k must be a positive number."),
        ("ndcg", FULL, FULL, {"k": -1}, ValueError, "k must be a positive number."),
        ("precision", ["user_id", "item_id"], FULL, {}, IndexError, None),
        ("mar_at_k", FULL, ["user_id", "item_id"], {}, IndexError, None),
        # The user column taken out twice: the second removal finds nothing.
        ("recall_score", FULL, FULL, {"item_col": "user_id"}, ValueError, None),
        ("coverage", ["user_id", "score"], None, {}, ValueError, 'Unable to find item column "item_id" in predictions.'),
    ],
)
def test_column_checks(spark, metric, pred_cols, label_cols, kwargs, error, message):
    function = getattr(rec, f"spark_{metric}")
    frames = [_empty(spark, pred_cols)] + ([] if label_cols is None else [_empty(spark, label_cols)])
    with pytest.raises(error) as raised:
        function(*frames, **kwargs)
    if message is not None:
        assert str(raised.value) == message


@pytest.mark.parametrize("metric", ["personalisation", "intra_list_similarity"])
@pytest.mark.parametrize(
    "metadata_cols, message",
    [
        (None, "metadata is not a dataframe."),
        (["item", "f1"], "Item metadata does not contain the index column item_id."),
        (["item_id"], "Item metadata does not contain any columns other than item_id."),
    ],
)
def test_metadata_checks(spark, metric, metadata_cols, message):
    metadata = None if metadata_cols is None else _empty(spark, metadata_cols)
    function = getattr(rec, f"spark_{metric}")
    with pytest.raises(ValueError) as raised:
        function(_empty(spark, FULL), item_metadata=metadata)
    assert str(raised.value) == message
    if metadata_cols == ["item", "f1"]:
        assert isinstance(raised.value.__cause__, ValueError)


def test_coverage_without_a_value_column_fails_after_counting(spark):
    with pytest.raises(IndexError):
        rec.spark_coverage(spark.createDataFrame([(1, "a")], "user_id long, item_id string"))


def _vectors(spark, rows, columns=("item", "embedding")):
    return spark.createDataFrame([(i, Vectors.dense(row)) for i, row in enumerate(rows)], list(columns))


@pytest.mark.parametrize(
    "metric, base, comparison, message",
    [
        ("hypercube_iou", "index only", [[1.0]], "No encoding columns found."),
        ("encoding_drift", "index only", [[1.0]], "No encoding columns found."),
        ("hypercube_iou", [], [[1.0]], "base_embedding: holds no embedding vector to measure drift on"),
        ("hypercube_iou", [[1.0]], [], "comparison_embedding: holds no embedding vector to measure drift on"),
        ("encoding_drift", [], [[1.0]], "base_embedding: holds no embedding vector to measure drift on"),
        ("encoding_drift", [[1.0]], [], "comparison_embedding: holds no embedding vector to measure drift on"),
        ("encoding_drift", [[1.0, 2.0], [1.0]], [[1.0]],
         "base_embedding: its vectors differ in dimension, from 1 to 2 components"),
        ("hypercube_iou", [[1.0, 2.0]], [[1.0, 2.0, 3.0]],
         "comparison_embedding: its vectors have 3 components, those of base_embedding 2"),
    ],
)
def test_encoding_checks(spark, metric, base, comparison, message):
    if base == "index only":
        base_frame = spark.createDataFrame([(1,)], "item long")
    else:
        base_frame = _vectors(spark, base) if base else _vectors(spark, [[0.0]]).limit(0)
    comparison_frame = _vectors(spark, comparison) if comparison else _vectors(spark, [[0.0]]).limit(0)
    with pytest.raises(ValueError) as raised:
        getattr(spark_encodings, f"spark_{metric}")(base_frame, comparison_frame, "item")
    assert str(raised.value) == message


# ---- values --------------------------------------------------------------------------------------

RELEVANCE_PRED = [(1, "10", 0.9), (1, "11", 0.8), (2, "10", 0.3), (2, "12", 0.7), (1, "16", 0.1), (3, "13", 0.9)]
RELEVANCE_LABEL = [(1, "10", 1.0), (1, "11", 0.0), (2, "10", 1.0), (2, "12", 1.0), (1, "16", 1.0), (2, "15", 1.0)]
RANK_PRED = [(1, "A", 5.0), (1, "B", 4.0), (1, "C", 3.0)]
RANK_LABEL = [(1, "A", 4.0), (1, "B", 2.0), (1, "C", 5.0)]
FOURTH_PRED, FOURTH_LABEL = RANK_PRED + [(1, "D", 2.0)], RANK_LABEL + [(1, "D", 5.0)]
SECOND_PRED, SECOND_LABEL = FOURTH_PRED + [(2, "E", 5.0), (2, "F", 4.0)], FOURTH_LABEL + [(2, "E", 1.0), (2, "F", 2.0)]
ERROR_PRED = [(1, "A", 5.0), (1, "B", 4.0), (1, "C", 3.0), (1, "Z", 1.0)]
TWO_ITEM_METADATA = [("A", 1.0, 0.0), ("B", 0.0, 1.0)]
LIST_METADATA = [("A", 1.0, 0.0), ("B", 0.0, 1.0), ("C", 1.0, 1.0), ("D", 2.0, 2.0), ("E", 2.0, 2.0)]
LISTS = [(1, "A", 1.0), (1, "B", 1.0), (1, "C", 1.0), (2, "D", 1.0), (2, "E", 1.0)]
NAN = math.nan


@pytest.mark.parametrize(
    "metric, pred, label, kwargs, expected",
    [
        ("precision", RELEVANCE_PRED, RELEVANCE_LABEL, {}, 2 / 3),
        ("recall_score", RELEVANCE_PRED, RELEVANCE_LABEL, {}, 0.5),
        ("f1_score", RELEVANCE_PRED, RELEVANCE_LABEL, {"k": 10}, 0.5714285714285715),
        ("precision", RELEVANCE_PRED[:1], [(9, "10", 1.0)], {}, NAN),
        ("f1_score", [(1, "a", 0.9), (1, "b", 0.1)], [(1, "a", 0.1), (1, "b", 0.9)], {}, NAN),
        ("recall_score", [(1, "a", 0.4)], [(1, "a", 0.5)], {}, 0.0),  # the threshold itself is relevant
        # One hit (A) of two relevant items (A, C): AP@3 1/2, recall 1/2.
        ("map_at_k", RANK_PRED, RANK_LABEL, {}, 0.5),
        ("mar_at_k", RANK_PRED, RANK_LABEL, {}, 0.5),
        ("ndcg", RANK_PRED, RANK_LABEL, {}, 0.9106),
        # User 1: one hit of three relevant items; user 2 has none relevant and takes no part.
        ("map_at_k", SECOND_PRED, SECOND_LABEL, {}, 1 / 3),
        ("mar_at_k", SECOND_PRED, SECOND_LABEL, {}, 1 / 3),
        ("ndcg", FOURTH_PRED, FOURTH_LABEL, {}, 0.7644),
        ("ndcg", SECOND_PRED, SECOND_LABEL, {}, 0.8120),
        # User 2 has a relevant item and no recommendation: it counts 0.
        ("map_at_k", RANK_PRED, [(2, "A", 4.0)], {}, 0.0),
        ("ndcg", RANK_PRED, [(2, "A", 4.0)], {}, NAN),
        ("mae", ERROR_PRED, RANK_LABEL + [(1, "Q", 5.0)], {}, 5 / 3),
        ("rmse", ERROR_PRED, RANK_LABEL, {"relevance_threshold": 2}, math.sqrt(3)),
        ("mae", FOURTH_PRED, RANK_LABEL + [(1, "D", None)], {}, 5 / 3),
        ("rmse", RANK_PRED, [(2, "A", 4.0)], {}, NAN),
        ("coverage", [(1, "a", 0.5), (2, "b", 0.4), (3, "a", 0.1)], None, {}, 0.5),
        ("coverage", [(1, "a", 0.9), (1, None, 0.9), (2, "b", None)], None, {}, 2 / 3),
        ("coverage", [], None, {}, NAN),
        ("personalisation", [(1, "A", 1.0), (1, "B", 1.0), (2, "A", 3.0), (2, "B", 1.0)], TWO_ITEM_METADATA, {},
         0.10557280900008414),
        ("personalisation", [(1, "A", 1.0), (2, "B", 1.0)], TWO_ITEM_METADATA, {}, 1.0),
        ("personalisation", [(1, "A", 1.0), (1, "B", 1.0)], TWO_ITEM_METADATA, {}, NAN),
        ("intra_list_similarity", LISTS, LIST_METADATA, {}, 0.7357022603955158),
        ("intra_list_similarity", [(1, "A", 1.0), (2, "B", 1.0)], LIST_METADATA, {}, NAN),
        ("intra_list_similarity", LISTS, LIST_METADATA, {"k": 0}, NAN),
    ],
)
def test_recommender_values(spark, metric, pred, label, kwargs, expected):
    pred_frame = spark.createDataFrame(pred, PAIRS)
    function = getattr(rec, f"spark_{metric}")
    if label is None:
        found = function(pred_frame, **kwargs)
    elif metric in ("personalisation", "intra_list_similarity"):
        found = function(pred_frame, spark.createDataFrame(label, METADATA), **kwargs)
    else:
        found = function(pred_frame, spark.createDataFrame(label, LABELS), **kwargs)
    assert isinstance(found, float) and same(found, expected, rel=1e-4)


def _time_frame(spark, windows, with_label=True):
    rows = [(key, *values) for key, window in windows for values in window]
    schema = "timestamp string, p long" + (", l long" if with_label else "")
    return spark.createDataFrame(rows, schema)


WEEKS = [("w1", [(3, 2), (5, 4)]), ("w2", [(4, 1), (2, 2)]), ("w3", [(2, 1)])]


@pytest.mark.parametrize(
    "metric, windows, expected",
    [
        ("concept_drift", WEEKS, 1.12),
        ("concept_drift", WEEKS[:1], 0.0),
        ("concept_drift", [], 0.0),
        ("concept_drift", [("w1", [(3, 2)]), ("w2", [(None, 2), (4, None)])], NAN),
        ("prediction_drift", [("a", [(1,), (3,)]), ("b", [(2,), (4,)])], 0.25),
        ("prediction_drift", [("a", [(2,), (4,)]), ("b", [(6,)])], 1.0),
        ("prediction_drift", [("a", [(0,), (0,)]), ("b", [(1,), (1,)])], 5e9),
        # The previous mean's size scales the change, whatever its sign.
        ("prediction_drift", [("a", [(-2,), (-2,)]), ("b", [(-1,), (-1,)])], 0.25),
        # Text keys in text order: 2024-10 comes before 2024-9.
        ("prediction_drift", [("2024-9", [(2,), (2,)]), ("2024-10", [(1,), (1,)])], 0.5),
        ("reconstruction_loss", [("x", [(1, 1), (2, 4), (3, 3)])], 1.33),
        ("reconstruction_loss", [("x", [(1, 1), (2, None), (3, 3)])], 0.0),
        ("reconstruction_loss", [("x", [(1, None)])], NAN),
        ("reconstruction_loss", [], NAN),
    ],
)
def test_drift_and_reconstruction_values(spark, metric, windows, expected):
    with_label = metric != "prediction_drift"
    data = _time_frame(spark, windows, with_label)
    arguments = dict(pred="p", data=data, label="l", timestamp_col="timestamp")
    assert same(getattr(rec, f"spark_{metric}")(**arguments), expected)


@pytest.mark.parametrize(
    "base, comparison, drift, iou",
    [
        # Overlaps per dimension 1/3 and 1/3 (the volume ratio 1/9), then 1/2 and 1/2: their geometric mean.
        ([[0, 0], [2, 2]], [[1, 1], [3, 3]], 1.0, 1 / 3),
        ([[0, 0], [2, 2]], [[0, 0], [2, 2]], 0.0, 1.0),
        ([[0, 0], [1, 1]], [[1, 0], [2, 1]], 0.5, 0.0),  # boxes that share a face only
        ([[0, 0], [4, 4]], [[1, 1], [3, 3]], 0.0, 0.5),
        # A dimension in which every vector agrees is left out: disjoint sets overlap nowhere.
        ([[0, 5], [1, 5]], [[2, 5], [3, 5]], 1.0, 0.0),
        ([[7, 5]], [[7, 5]], 0.0, 1.0),
        # The values present: means 2 and 1 against 4 and 4, boxes apart in the second dimension.
        ([[0, 0], [2, 2], [4, math.nan]], [[3, 3], [5, 5]], 2.5, 0.0),
    ],
)
def test_encoding_values(spark, base, comparison, drift, iou):
    base_frame, comparison_frame = _vectors(spark, base), _vectors(spark, comparison)
    assert same(spark_encodings.spark_encoding_drift(base_frame, comparison_frame, "item", extra=1), drift)
    assert same(spark_encodings.spark_hypercube_iou(base_frame, comparison_frame, index_feature="item"), iou)


def test_zero_denominators_give_the_same_answer_in_either_ansi_mode(session):
    """Zero norms, zero score sums, users without relevant items and zero ideal gains."""
    zero_gain = session.createDataFrame([(1, "A", 0.0), (1, "B", 0.0), (2, "A", 3.0)], LABELS)
    pred = session.createDataFrame([(1, "A", 2.0), (1, "B", 1.0), (2, "A", 3.0)], PAIRS)
    assert same(rec.spark_ndcg(pred, zero_gain), 1.0)
    assert same(rec.spark_mar_at_k(pred, zero_gain, relevance_threshold=2.5), 1.0)
    metadata = session.createDataFrame([("A", 0.0, 0.0), ("B", 1.0, 0.0), ("C", 1.0, 0.0)], METADATA)
    lists = session.createDataFrame([(1, "A", 1.0), (1, "B", 1.0), (2, "B", 1.0), (2, "C", 1.0), (3, "C", 0.0)],
                                    PAIRS)
    assert same(rec.spark_intra_list_similarity(lists, metadata), 1.0)
    # User 3's scores sum to 0: its profile is undefined, and only users 1 and 2 compare.
    assert same(rec.spark_personalisation(lists, metadata), 0.0)
    assert same(rec.spark_coverage(pred.limit(0)), NAN)


# ---- the core metrics hand Spark frames to these functions ---------------------------------------


def test_core_metrics_wrap_the_spark_values(spark):
    pred = spark.createDataFrame(RANK_PRED, PAIRS)
    label = spark.createDataFrame(RANK_LABEL, LABELS)
    assert core_recommender.precision(pred, label, relevance_threshold=4.0) == ("precision", 0.5)
    # Without a threshold the Spark default (3.5) applies, not the pandas one.
    assert core_recommender.map_at_k(pred, label) == ("map_at_k", pytest.approx(0.5))
    data = _time_frame(spark, WEEKS)
    assert core_recommender.concept_drift(pred="p", label="l", data=data) == ("concept_drift", 1.12)
    base, comparison = _vectors(spark, [[0, 0], [2, 2]]), _vectors(spark, [[1, 1], [3, 3]])
    record = core_encodings.hypercube_iou(base_embedding=base, comparison_embedding=comparison, index_feature="item")
    assert record.name == "hypercube_iou" and record.value == pytest.approx(1 / 3)


# ---- the same data as pandas and as Spark frames ------------------------------------------------


def _parity_data():
    """Six users with five items each (distinct scores, no ties), every recommendation labelled,
    and positive metadata for all eight items; rows in the same order in both frames."""
    rng = np.random.default_rng(11)
    rows = []
    for user in range(6):
        for item, score in zip(rng.choice(8, 5, replace=False), rng.permutation(5)):
            rows.append((user, f"i{item}", float(score) + 0.5, float(rng.integers(0, 6))))
    log = pd.DataFrame(rows, columns=["user_id", "item_id", "score", "rating"])
    metadata = pd.DataFrame({"item_id": [f"i{i}" for i in range(8)], "f1": rng.uniform(0.1, 1, 8),
                             "f2": rng.uniform(0.1, 1, 8), "f3": rng.uniform(0.1, 1, 8)})
    embeddings = [pd.DataFrame({"item": range(20), "embedding": list(rng.normal(shift, 1.0, (20, 3)))})
                  for shift in (0.0, 0.7)]
    return log, metadata, embeddings


PARITY = [
    ("precision", {"relevance_threshold": 3.0}),
    ("recall_score", {"relevance_threshold": 3.0}),
    ("f1_score", {"relevance_threshold": 3.0}),
    ("map_at_k", {"k": 3, "relevance_threshold": 2.5}),
    ("mar_at_k", {"k": 4, "relevance_threshold": 2.5}),
    ("ndcg", {"k": 3}),
    ("mae", {}),
    ("rmse", {}),
    ("coverage", {"relevance_threshold": 4.0}),
    ("personalisation", {"k": 3}),
    ("intra_list_similarity", {"k": 4}),
]


def test_recommender_and_encoding_metrics_match_the_pandas_metrics(session):
    log, metadata, (base, comparison) = _parity_data()
    pred, label = log[["user_id", "item_id", "score"]], log[["user_id", "item_id", "rating"]]
    spark_pred, spark_label = session.createDataFrame(pred), session.createDataFrame(label)
    spark_metadata = session.createDataFrame(metadata)
    found = {}
    for name, kwargs in PARITY:
        metric = getattr(core_recommender, name)
        extra = {"item_metadata": metadata} if name in ("personalisation", "intra_list_similarity") else {}
        spark_extra = {"item_metadata": spark_metadata} if extra else {}
        two_frames = name not in ("coverage", "personalisation", "intra_list_similarity")
        pandas_value = metric(pred, *([label] if two_frames else []), **kwargs, **extra).value
        spark_value = metric(spark_pred, *([spark_label] if two_frames else []), **kwargs, **spark_extra).value
        found[name] = (pandas_value, spark_value)
    as_vectors = [session.createDataFrame([(int(i), Vectors.dense(v)) for i, v in zip(frame["item"], frame["embedding"])],
                                          ["item", "embedding"]) for frame in (base, comparison)]
    for metric in (core_encodings.encoding_drift, core_encodings.hypercube_iou):
        found[metric.__name__] = (
            metric(base_embedding=base, comparison_embedding=comparison, index_feature="item").value,
            metric(base_embedding=as_vectors[0], comparison_embedding=as_vectors[1], index_feature="item").value,
        )
    assert all(not math.isnan(pandas_value) for pandas_value, _ in found.values())
    assert {name: same(spark, pandas) for name, (pandas, spark) in found.items()} == {name: True for name in found}


@pytest.mark.parametrize(
    "name, train, test, expected",
    [
        # Two windows, the first the training period: the change of the RMSE (1.0 to 2.0).
        ("concept_drift", [(3, 2), (5, 4)], [(4, 2), (2, 4)], 1.0),
        # Equal spreads: the relative change of a positive mean.
        ("prediction_drift", [(1, 0), (3, 0)], [(2, 0), (4, 0)], 0.25),
        # Differences of 0 and 1 only, where the absolute and the squared error agree.
        ("reconstruction_loss", [(1, 0), (2, 0)], [(1, 0), (3, 0)], 0.5),
    ],
)
def test_drift_metrics_match_the_pandas_metrics_where_their_definitions_meet(session, name, train, test, expected):
    metric = getattr(core_recommender, name)
    train_pred, train_label, test_pred, test_label = (
        pd.DataFrame({"v": [float(row[position]) for row in rows]})
        for rows, position in ((train, 0), (train, 1), (test, 0), (test, 1))
    )
    if name == "concept_drift":
        pandas_value = metric(train_pred, train_label, test_pred, test_label).value
        rows = [(key, float(p), float(label)) for key, period in (("1", train), ("2", test)) for p, label in period]
    elif name == "prediction_drift":
        pandas_value = metric(train_pred, test_pred).value
        rows = [("1", float(p), 0.0) for p, _ in train] + [("2", float(p), 0.0) for p, _ in test]
    else:
        pandas_value = metric(train_pred, test_pred).value
        rows = [("x", float(p), float(q)) for (p, _), (q, _) in zip(train, test)]
    data = session.createDataFrame(rows, "timestamp string, p double, l double")
    spark_value = metric(pred="p", label="l", data=data).value
    assert pandas_value == pytest.approx(expected) and spark_value == pytest.approx(expected)
