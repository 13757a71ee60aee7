from pyspark.sql.classic.dataframe import DataFrame as SparkClassicDataFrame
from pyspark.sql.dataframe import DataFrame as SparkDataFrame

from ovix_vantrel.core.calculation_handlers import register_histogram_handler
from ovix_vantrel.spark.calculation_handlers import register_dataset_handlers, spark_histogram_handler
import ovix_vantrel.spark.metrics as _  # noqa: E402,F401 - registers the Spark metrics
from ovix_vantrel.spark.datasets import BiasSparkDataset, SimpleSparkDataset

from ovix_vantrel.core.calculation_handlers import proxy_calculation_for_type  # noqa: E402
from ovix_vantrel.spark.fingerprints import spark_compare_datasets  # noqa: E402

register_histogram_handler(SparkDataFrame, spark_histogram_handler)
register_histogram_handler(SparkClassicDataFrame, spark_histogram_handler)
register_dataset_handlers(SimpleSparkDataset, BiasSparkDataset)
proxy_calculation_for_type("compare_datasets", SparkDataFrame)(spark_compare_datasets)
proxy_calculation_for_type("compare_datasets", SparkClassicDataFrame)(spark_compare_datasets)
