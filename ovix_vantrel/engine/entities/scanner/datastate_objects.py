"""Data states of each table and array library a scanned script may use.

pandas and numpy states always exist. The polars, Spark and TensorFlow states exist,
and are registered, only when their library imports.
"""

from __future__ import annotations

import datetime
import decimal
import itertools
import numbers
import os
from typing import Any, Hashable, Sequence

import numpy as np
import pandas as pd

try:
    import polars as pl
except ImportError:
    pl = None

try:
    from pyspark.sql import DataFrame as SparkDataFrame

    pyspark_available = True
except ImportError:
    pyspark_available = False

# Silence TensorFlow's native start-up chatter before it can load.
os.environ["TF_CPP_MIN_LOG_LEVEL"] = "3"
try:
    import tensorflow as tf
except ImportError:
    tf = None

try:
    import tensorflow.data as tf_data
except ImportError:
    tf_data = None

from ovix_vantrel.engine.entities.scanner.base_state_objects import AbstractDataState, DataStateType
from ovix_vantrel.engine.entities.scanner.datastate_factory import DataStateFactory
from ovix_vantrel.engine.utils.data_utils import unique_cols_for_dataframe


def _role_text(role: DataStateType | str) -> str:
    # Generated names carry the role as "DataStateType.LABELS", not as its value "labels".
    return f"{DataStateType.__name__}.{DataStateType(role).name}"


@DataStateFactory.register(pd.Series)
@DataStateFactory.register(pd.DataFrame)
class DataframeState(AbstractDataState[pd.Series | pd.DataFrame]):
    """A pandas frame or series; repeated column labels are numbered apart in the view."""

    @property
    def features(self) -> Sequence[Hashable]:
        if isinstance(self.value, pd.Series):
            return [str(self.value.name)] if self.value.name else ["0"]
        return unique_cols_for_dataframe(self.value)

    @property
    def dataframe(self) -> pd.DataFrame:
        if isinstance(self.value, pd.Series):
            frame = self.value.to_frame()
            frame.columns = [str(frame.columns[0])]
            return frame
        frame = self.value.copy()
        frame.columns = unique_cols_for_dataframe(frame)
        return frame

    def __len__(self) -> int:
        return self.value.shape[0]


_OBJECT_SAMPLE = 1000
_DATA_VALUE_TYPES = (numbers.Number, np.generic, str, bytes, datetime.date, datetime.time,
                     datetime.timedelta, decimal.Decimal)


def _is_data_value(element: Any) -> bool:
    if element is None or isinstance(element, _DATA_VALUE_TYPES):
        return True
    try:
        return bool(pd.isna(element))  # pd.NA, pd.NaT and the like
    except (TypeError, ValueError):
        return False


@DataStateFactory.register(np.ndarray)
class NumpyArrayState(AbstractDataState[np.ndarray]):
    """A numpy array; plain arrays get generated column names that carry the state's role."""

    @staticmethod
    def accepts_value(value: np.ndarray) -> bool:
        """An object array is data only when its elements are data values: an array of plot axes
        or of estimators is not. A bounded sample of elements decides, so that the answer stays
        cheap on the large object arrays of text columns."""
        if value.dtype != object:
            return True
        return all(_is_data_value(element) for element in itertools.islice(value.flat, _OBJECT_SAMPLE))

    @property
    def features(self) -> Sequence[Hashable]:
        field_names = self.value.dtype.names
        if field_names:
            return list(field_names)
        prefix = f"ndarray_{_role_text(self.datastate_type)}_col"
        if self.value.ndim >= 2:
            return [f"{prefix}{n}" for n in range(1, self.value.shape[1] + 1)]
        return [f"{prefix}1"]

    @property
    def dataframe(self) -> pd.DataFrame:
        return pd.DataFrame(self.value, columns=list(self.features))

    def __len__(self) -> int:
        return len(self.value)


def _polars_to_pandas(frame: Any) -> pd.DataFrame:
    try:
        return frame.to_pandas()
    except ImportError:
        # polars converts through pyarrow, which is optional (or may be built for another
        # numpy); column by column through numpy needs neither.
        return pd.DataFrame({name: frame.get_column(name).to_numpy() for name in frame.columns})


if pl is not None:

    @DataStateFactory.register(pl.DataFrame)
    @DataStateFactory.register(pl.Series)
    class PolarsDataFrameState(AbstractDataState[pl.DataFrame | pl.Series]):
        """A polars frame or series."""

        @property
        def features(self) -> Sequence[Hashable]:
            if isinstance(self.value, pl.Series):
                return [str(self.value.name)]
            return list(self.value.columns)

        @property
        def dataframe(self) -> pd.DataFrame:
            if isinstance(self.value, pl.Series):
                return _polars_to_pandas(self.value.to_frame())
            return _polars_to_pandas(self.value)

        def __len__(self) -> int:
            return len(self.value)

    @DataStateFactory.register(pl.LazyFrame)
    class PolarsLazyDataFrameState(AbstractDataState[pl.LazyFrame]):
        """A polars lazy frame: features come from its schema, the view and length run the query."""

        @property
        def features(self) -> Sequence[Hashable]:
            return self.value.collect_schema().names()

        @property
        def dataframe(self) -> pd.DataFrame:
            return _polars_to_pandas(self.value.collect())

        def __len__(self) -> int:
            return int(self.value.select(pl.len()).collect().item())

        @property
        def is_lazy(self) -> bool:
            return True


if pyspark_available:

    @DataStateFactory.register(SparkDataFrame)
    class SparkDataFrameState(AbstractDataState[SparkDataFrame]):
        """A Spark frame: the view brings every row to the driver, the length runs a job."""

        @property
        def features(self) -> Sequence[Hashable]:
            return list(self.value.columns)

        @property
        def dataframe(self) -> pd.DataFrame:
            return self.value.toPandas()

        def __len__(self) -> int:
            return self.value.count()

        @property
        def is_lazy(self) -> bool:
            return True


def _flatten_element(element: Any) -> np.ndarray:
    """One dataset element (an array, or a dict or tuple of them) as one flat row."""
    if isinstance(element, dict):
        parts = [_flatten_element(component) for component in element.values()]
    elif isinstance(element, (tuple, list)):
        parts = [_flatten_element(component) for component in element]
    else:
        return np.ravel(np.asarray(element))
    return np.concatenate(parts) if parts else np.empty(0)


if tf is not None and tf_data is not None:

    @DataStateFactory.register(tf_data.Dataset)
    class TensorflowDatasetState(AbstractDataState[tf_data.Dataset]):
        """A TensorFlow dataset, viewed as one row per element with its components flattened."""

        @property
        def features(self) -> Sequence[Hashable]:
            # Taken from the view so that every feature names a column of it.
            return list(self.dataframe.columns)

        @property
        def dataframe(self) -> pd.DataFrame:
            if int(self.value.cardinality()) == tf_data.INFINITE_CARDINALITY:
                raise ValueError("dataset: expected a finite dataset, got an infinite (repeated) one")
            rows = [_flatten_element(element) for element in self.value.as_numpy_iterator()]
            if not rows:
                return pd.DataFrame()
            stacked = np.stack(rows)
            flat = stacked.reshape(stacked.shape[0], -1)
            return pd.DataFrame(flat, columns=[f"col_{n}" for n in range(flat.shape[1])])

        def __len__(self) -> int:
            return int(self.value.cardinality())

    @DataStateFactory.register(tf.Tensor)
    class TensorflowTensorState(AbstractDataState[tf.Tensor]):
        """A TensorFlow tensor; columns get generated names that carry the state's role."""

        @property
        def features(self) -> Sequence[Hashable]:
            shape = self.value.shape
            prefix = f"tensor_{_role_text(self.datastate_type)}_col"
            if len(shape) > 1 and shape[1] is not None:
                return [f"{prefix}{n}" for n in range(shape[1])]
            return [f"{prefix}1"]

        @property
        def dataframe(self) -> pd.DataFrame:
            frame = pd.DataFrame(self.value.numpy())
            frame.columns = list(self.features)
            return frame

        def __len__(self) -> int:
            first = self.value.shape[0]
            return 0 if first is None else int(first)
