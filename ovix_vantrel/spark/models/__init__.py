"""Spark model adapters. Importing this package registers the Spark "predictions" calculation, which
the model-based scans use to score Spark frames; nothing in the library imports it on its own."""

from ovix_vantrel.spark.models.model import SparkPrecalculatedModel, predictions_from_sklearn

__all__ = ["SparkPrecalculatedModel", "predictions_from_sklearn"]
