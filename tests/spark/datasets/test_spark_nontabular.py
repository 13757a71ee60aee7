"""Recommender, embeddings and time-series datasets over Spark frames."""

import pytest

pytest.importorskip("pyspark")

from ovix_vantrel.core.datasets.abstract_embeddings_dataset import EmbeddingsDatasetBackend  # noqa: E402
from ovix_vantrel.core.datasets.abstract_recommender_dataset import (  # noqa: E402
    RecommenderDataSegment,
    RecommenderDatasetBackend,
)
from ovix_vantrel.spark.datasets import (  # noqa: E402
    SparkEmbeddingsDataset,
    SparkRecommenderDataset,
    SparkTimeSeriesDataset,
)
from ovix_vantrel.spark.datasets.utils import hash_df  # noqa: E402

SCORES = "user_id string, item_id long, recommendation_score double, engagement_score double"


@pytest.fixture
def recommender(spark):
    scores = spark.createDataFrame(
        [("u1", 1, 0.9, 1.0), ("u1", 2, 0.2, 0.0), ("o'x = 1", 2, 0.5, 1.0), (None, 3, 0.1, 0.0)], SCORES
    )
    metadata = spark.createDataFrame([("red", 1, 3.0), ("blue", 2, 1.0), ("red", 9, 2.0)], "colour string, item_id long, size double")
    return SparkRecommenderDataset.create_from_denormalized(scores, metadata), scores, metadata


def test_recommender_members(recommender):
    dataset, scores, metadata = recommender
    assert dataset.backend == RecommenderDatasetBackend.SPARK and dataset.name == "SparkRecommenderDataset"
    # Item 9 is only described, never scored; the null user is one user.
    assert dataset.number_of_items == 3 and dataset.number_of_users == 3
    assert [row[0] for row in dataset.item_metadata_dimensions.collect()] == ["colour", "size"]
    odd = dataset.recommendation_scores_for("o'x = 1")
    assert odd.columns == ["user_id", "item_id", "recommendation_score"] and odd.collect()[0][2] == 0.5
    assert dataset.engagement_scores_for("nobody").count() == 0
    assert dataset.item_metadata_for(2).collect()[0]["colour"] == "blue"
    total = hash_df(scores) + hash_df(metadata)
    assert dataset.overall_checksum == format(total, "x") and dataset.id == "dataset_" + format(total, "x")[:8]
    assert dataset.checksum == {
        RecommenderDataSegment.RECOMMENDATIONS: format(hash_df(scores), "x"),
        RecommenderDataSegment.METADATA: str(hash_df(metadata)),
    }
    bare = SparkRecommenderDataset(scores, None)
    assert bare.overall_checksum == format(hash_df(scores), "x") == bare.checksum[RecommenderDataSegment.RECOMMENDATIONS]
    assert bare.checksum[RecommenderDataSegment.METADATA] == "0"


def test_recommender_refusals(recommender):
    dataset, scores, metadata = recommender
    with pytest.raises(ValueError, match=r"^Missing required columns in denormalized data: \{'engagement_score'\}$"):
        SparkRecommenderDataset.create_from_denormalized(scores.drop("engagement_score"), metadata)
    broken = SparkRecommenderDataset(scores, metadata, user_col="who")
    with pytest.raises(ValueError, match="Unable to find user u1"):
        broken.recommendation_scores_for("u1")


def test_embeddings(spark):
    frame = spark.createDataFrame([(1.0, 7, 2.0), (3.0, 8, 4.0), (5.0, 7, 6.0)], "d1 double, item_id long, d0 double")
    dataset = SparkEmbeddingsDataset(frame)
    assert dataset.name == "anonymous" and dataset.backend == EmbeddingsDatasetBackend.SPARK
    assert dataset.embedding_values.columns == ["item_id", "embedding"] and dataset.number_of_items == 3
    assert list(dataset.embedding_values_for(8)) == [3.0, 4.0]
    assert dataset.checksum == str(hash_df(dataset.data)) and dataset.id == "dataset_" + dataset.checksum[:8]
    with pytest.raises(ValueError, match='^No item with id "42" in the dataset.$'):
        dataset.embedding_values_for(42)
    assert SparkEmbeddingsDataset(frame.limit(0), name="").checksum == "0"


def test_time_series(spark):
    data = spark.createDataFrame([(1, 2.0), (2, 3.0)], "timestamp long, value double")
    dataset = SparkTimeSeriesDataset(data)
    assert (dataset.name, dataset.predictions, dataset.time_identifier, dataset.value_identifier,
            dataset.id_identifier, dataset.backend) == ("SparkTimeSeriesDataset", None, "timestamp", "value", None,
                                                         "SPARK_TIMESERIES")
    reordered = SparkTimeSeriesDataset(data.orderBy("value", ascending=False), name="other", predictions=data)
    assert reordered.overall_checksum == dataset.overall_checksum == format(hash_df(data), "x")
    assert dataset.checksum() == {"full_data": dataset.overall_checksum} and dataset.id == "ts_" + dataset.overall_checksum[:8]
    assert SparkTimeSeriesDataset(data.limit(0)).id == "ts_0"
