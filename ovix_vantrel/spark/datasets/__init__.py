from ovix_vantrel.spark.datasets.simple_spark_dataset import SimpleSparkDataset
from ovix_vantrel.spark.datasets.bias_spark_dataset import BiasSparkDataset
from ovix_vantrel.spark.datasets.builders import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder

__all__ = [
    "SimpleSparkDataset",
    "BiasSparkDataset",
    "SimpleSparkDatasetBuilder",
    "BiasSparkDatasetBuilder",
]
