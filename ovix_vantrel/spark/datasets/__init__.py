from ovix_vantrel.spark.datasets.simple_spark_dataset import SimpleSparkDataset
from ovix_vantrel.spark.datasets.bias_spark_dataset import BiasSparkDataset

__all__ = ["SimpleSparkDataset", "BiasSparkDataset"]
