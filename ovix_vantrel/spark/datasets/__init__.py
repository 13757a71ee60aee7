from ovix_vantrel.spark.datasets.simple_spark_dataset import SimpleSparkDataset
from ovix_vantrel.spark.datasets.base_spark_embeddings_dataset import SparkEmbeddingsDataset
from ovix_vantrel.spark.datasets.base_spark_recommender_dataset import SparkRecommenderDataset
from ovix_vantrel.spark.datasets.bias_spark_dataset import BiasSparkDataset
from ovix_vantrel.spark.datasets.builders import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder
from ovix_vantrel.spark.datasets.base_spark_timeseries_dataset import SparkTimeSeriesDataset

__all__ = [
    "SimpleSparkDataset",
    "BiasSparkDataset",
    "SimpleSparkDatasetBuilder",
    "BiasSparkDatasetBuilder",
    "SparkRecommenderDataset",
    "SparkEmbeddingsDataset",
    "SparkTimeSeriesDataset",
]
