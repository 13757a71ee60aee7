from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache
from ovix_vantrel.core.datasets.abstract_embeddings_dataset import AbstractEmbeddingsDataset
from ovix_vantrel.core.datasets.abstract_recommender_dataset import AbstractRecommenderDataset
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.datasets.bias_dataset import BiasDataset
from ovix_vantrel.core.datasets.simple_dataset import SimpleDataset
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from ovix_vantrel.core.datasets.utils import calculate_conditional_probs
from ovix_vantrel.core.datasets.abstract_timeseries_dataset import AbstractTimeseriesDataset

__all__ = [
    "AbstractDataset",
    "AbstractEmbeddingsDataset",
    "AbstractRecommenderDataset",
    "SimpleDataset",
    "BiasDataset",
    "SimpleDatasetBuilder",
    "BiasDatasetBuilder",
    "calculate_conditional_probs",
    "DataBackend",
    "PredictionCache",
    "DatasetSegment",
    "AbstractTimeseriesDataset",
]
