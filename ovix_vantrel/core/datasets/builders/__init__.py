from ovix_vantrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from ovix_vantrel.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder

__all__ = ["SimpleDatasetBuilder", "BiasDatasetBuilder"]
