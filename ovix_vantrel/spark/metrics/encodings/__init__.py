from ovix_vantrel.spark.metrics.encodings import reference_bounds as _  # noqa: F401 - registers the learned bounds' statistics
from ovix_vantrel.spark.metrics.encodings.metrics import spark_encoding_drift, spark_hypercube_iou

__all__ = ["spark_hypercube_iou", "spark_encoding_drift"]
