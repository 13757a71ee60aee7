from ovix_vantrel.core.datasets.pandas.base_pandas_recommender_dataset import PandasRecommenderDataset
from ovix_vantrel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from ovix_vantrel.core.datasets.pandas.pandas_embeddings_dataset import PandasEmbeddingsDataset
from ovix_vantrel.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from ovix_vantrel.core.datasets.pandas.timeseries_dataset import PandasTimeSeriesDataset

__all__ = [
    "SimplePandasDataset",
    "BiasPandasDataset",
    "PandasRecommenderDataset",
    "PandasEmbeddingsDataset",
    "PandasTimeSeriesDataset",
]
