from ovix_vantrel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from ovix_vantrel.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

__all__ = ["SimplePandasDataset", "BiasPandasDataset"]
