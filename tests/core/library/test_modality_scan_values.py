"""Verdicts of the embeddings and time-series scans on real data, and the refusals of what they
cannot read: each refusal names what is wrong before anything is measured."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets.pandas.pandas_embeddings_dataset import PandasEmbeddingsDataset

SENTENCE_EMBEDDINGS = Path(__file__).resolve().parent.parent / "data" / "sentence_embeddings.npz"


@pytest.fixture(scope="module")
def sentences():
    """Sentence-model vectors (see tools/make_sentence_embeddings.py): two samples of cooking
    sentences and one of finance sentences, as frames of an item column and one column per component."""
    with np.load(SENTENCE_EMBEDDINGS) as stored:
        sets = {name: stored[name].astype(np.float64) for name in ("cooking_a", "cooking_b", "finance")}

    def frame(vectors):
        table = pd.DataFrame(vectors, columns=[f"c{i}" for i in range(vectors.shape[1])])
        table.insert(0, "item_id", np.arange(len(table)))
        return table

    return {name: frame(vectors) for name, vectors in sets.items()}


def _drift_scan(project, base, comparison):
    snapshot = project.embeddings_snapshots.create(name="sentences", dataset=base, comparison_dataset=comparison)
    return snapshot.scan_drift_metrics()


@pytest.mark.parametrize("backend", ["pandas", "spark-ansi", "spark"])
def test_sentence_embeddings_resample_passes_and_a_topic_change_is_flagged(project, sentences, backend, request):
    if backend == "pandas":
        make = PandasEmbeddingsDataset
    else:
        import ovix_vantrel.spark  # noqa: F401 - the Spark back-ends of the metrics
        from ovix_vantrel.spark.datasets.base_spark_embeddings_dataset import SparkEmbeddingsDataset

        spark = request.getfixturevalue("spark")
        before = spark.conf.get("spark.sql.ansi.enabled")
        spark.conf.set("spark.sql.ansi.enabled", str(backend == "spark-ansi").lower())
        request.addfinalizer(lambda: spark.conf.set("spark.sql.ansi.enabled", before))

        def make(frame):
            return SparkEmbeddingsDataset(spark.createDataFrame(frame))

    _, resample, _ = _drift_scan(project, make(sentences["cooking_a"]), make(sentences["cooking_b"]))
    assert list(resample["name"]) == []
    _, change, _ = _drift_scan(project, make(sentences["cooking_a"]), make(sentences["finance"]))
    assert list(change["name"]) == ["encoding_drift_above_threshold", "hypercube_iou_below_threshold"]
    # The overlap of 384 dimensions stays a readable share, not a product near zero.
    overlap = change.set_index("name")["metric_value"]["hypercube_iou_below_threshold"]
    assert 0.5 < overlap < 0.75


def test_sentence_embeddings_overlap_orders_pairs_as_the_volume_ratio(sentences):
    from ovix_vantrel.core.metrics.encodings import hypercube_iou

    def overlap_and_log_volume_ratio(first, second):
        a, b = (sentences[name].drop(columns="item_id").to_numpy() for name in (first, second))
        union = np.maximum(a.max(0), b.max(0)) - np.minimum(a.min(0), b.min(0))
        inner = np.minimum(a.max(0), b.max(0)) - np.maximum(a.min(0), b.min(0))
        spread = union > 0
        value = hypercube_iou(base_embedding=PandasEmbeddingsDataset(sentences[first]).embedding_values,
                              comparison_embedding=PandasEmbeddingsDataset(sentences[second]).embedding_values,
                              index_feature="item_id").value
        return value, np.sum(np.log(inner[spread] / union[spread])), int(spread.sum())

    pairs = [overlap_and_log_volume_ratio(*pair) for pair in
             [("cooking_a", "cooking_b"), ("cooking_a", "finance"), ("cooking_b", "finance")]]
    for value, log_ratio, dimensions in pairs:
        assert value == pytest.approx(np.exp(log_ratio / dimensions), rel=1e-9)
    # The resample overlaps most, by either reading.
    assert np.argsort([value for value, _, _ in pairs]).tolist() == np.argsort([ratio for _, ratio, _ in pairs]).tolist()
    assert pairs[0][0] > max(pairs[1][0], pairs[2][0])


_VECTORLESS = {
    "only the item column": (pd.DataFrame({"item_id": [1, 2, 3]}),
                             "holds no vector column besides its item column 'item_id'"),
    "every component missing": (pd.DataFrame({"item_id": [1, 2], "a": [np.nan, np.nan], "b": [None, None]}),
                                "every component of its vectors is missing"),
    "a column of arrays": (pd.DataFrame({"item_id": [1, 2], "vec": [np.zeros(3), np.ones(3)]}),
                           "column 'vec' holds arrays; give one numeric column per component"),
    "ragged arrays": (pd.DataFrame({"item_id": [1, 2], "vec": [[0.0, 1.0, 2.0], [1.0] * 5]}),
                      r"column 'vec' holds arrays of unlike lengths \(3 and 5\)"),
    "a text component": (pd.DataFrame({"item_id": [1, 2], "a": [0.1, 0.2], "topic": ["food", "money"]}),
                         r"column 'topic' is not numeric \(object\)"),
    "no item column": (pd.DataFrame({"id": [1], "a": [0.5]}), r"has no item column 'item_id' \(item_col\)"),
}


@pytest.mark.parametrize("frame, message", _VECTORLESS.values(), ids=_VECTORLESS.keys())
def test_pandas_embeddings_without_usable_vectors_are_refused_naming_them(frame, message):
    with pytest.raises(ValueError, match=f"^embeddings: .*{message}"):
        PandasEmbeddingsDataset(frame)


def test_a_one_dimensional_array_is_refused_as_embeddings():
    with pytest.raises(ValueError, match="^embeddings: must be a pandas DataFrame .* not a 1-dimensional numpy array$"):
        PandasEmbeddingsDataset(np.arange(4.0))


@pytest.mark.parametrize("rows, schema, message", [
    ([(1,), (2,)], "item_id long", "holds no vector column besides its item column 'item_id'"),
    ([(1, [0.0, 1.0]), (2, [1.0, 2.0, 3.0])], "item_id long, vec array<double>", "column 'vec' holds arrays"),
    ([(1, "food", 0.1)], "item_id long, topic string, a double", r"column 'topic' is not numeric \(string\)"),
], ids=["only the item column", "arrays", "a text component"])
def test_spark_embeddings_without_usable_vectors_are_refused_naming_them(spark, rows, schema, message):
    from ovix_vantrel.spark.datasets.base_spark_embeddings_dataset import SparkEmbeddingsDataset

    with pytest.raises(ValueError, match=f"^embeddings: .*{message}"):
        SparkEmbeddingsDataset(spark.createDataFrame(rows, schema))


def test_spark_embeddings_with_every_component_missing_are_refused_by_the_scan(project, spark):
    import ovix_vantrel.spark  # noqa: F401 - the Spark back-ends of the metrics
    from ovix_vantrel.spark.datasets.base_spark_embeddings_dataset import SparkEmbeddingsDataset

    present = SparkEmbeddingsDataset(spark.createDataFrame([(1, 0.1, 0.2), (2, 0.3, 0.1)], "item_id long, a double, b double"))
    missing = SparkEmbeddingsDataset(spark.createDataFrame([(1, None, None), (2, None, None)],
                                                           "item_id long, a double, b double"))
    with pytest.raises(ValueError, match="^comparison_embedding: every component of its vectors is missing$"):
        _drift_scan(project, present, missing)
