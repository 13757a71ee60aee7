"""Data states of each table and array library a scanned script may use.

Each library's states are registered once the process has loaded that library (the scanned
script imported it, or the host did), so that the scanner itself loads none of them.
"""

from __future__ import annotations

import datetime
import decimal
import itertools
import numbers
import os
import sys
from typing import TYPE_CHECKING, Any, Hashable, Sequence

# Silence TensorFlow's native start-up chatter before it can load.
os.environ["TF_CPP_MIN_LOG_LEVEL"] = "3"

from ovix_vantrel.engine.entities.scanner.base_state_objects import AbstractDataState, DataStateType  # noqa: E402
from ovix_vantrel.engine.entities.scanner.datastate_factory import DataStateFactory  # noqa: E402

if TYPE_CHECKING:
    import numpy as np
    import pandas as pd


def _role_text(role: DataStateType | str) -> str:
    # Generated names carry the role as "DataStateType.LABELS", not as its value "labels".
    return f"{DataStateType.__name__}.{DataStateType(role).name}"


def _column_names(role: DataStateType | str, columns: int) -> list[str]:
    """The names of the columns of an array, as the user reads them in test results and
    explanations: "col1", "col2", ...; the labels' column is "label" ("label1", ... for several),
    so that it never takes the name of a feature when the two are put side by side."""
    if DataStateType(role) is DataStateType.LABELS:
        return ["label"] if columns == 1 else [f"label{n}" for n in range(1, columns + 1)]
    return [f"col{n}" for n in range(1, columns + 1)]


class DataframeState(AbstractDataState[Any]):
    """A pandas frame or series; repeated column labels are numbered apart in the view."""

    @property
    def features(self) -> Sequence[Hashable]:
        import pandas as pd

        from ovix_vantrel.engine.utils.data_utils import unique_cols_for_dataframe

        if isinstance(self.value, pd.Series):
            return [str(self.value.name)] if self.value.name else ["0"]
        return unique_cols_for_dataframe(self.value)

    @property
    def generated_features(self) -> bool:
        import pandas as pd

        # A frame or series made of an array without names numbers its columns 0, 1, ...
        if isinstance(self.value, pd.Series):
            return self.value.name is None
        return isinstance(self.value.columns, pd.RangeIndex)

    @property
    def dataframe(self) -> pd.DataFrame:
        import pandas as pd

        from ovix_vantrel.engine.utils.data_utils import unique_cols_for_dataframe

        if isinstance(self.value, pd.Series):
            frame = self.value.to_frame()
            frame.columns = [str(frame.columns[0])]
            return frame
        frame = self.value.copy()
        frame.columns = unique_cols_for_dataframe(frame)
        return frame

    def copy_size(self) -> int | None:
        usage = self.value.memory_usage(index=True, deep=False)
        return int(usage if isinstance(usage, (int, float)) else usage.sum())

    def copied_value(self) -> Any:
        return self.value.copy(deep=True)

    def __len__(self) -> int:
        return self.value.shape[0]


_OBJECT_SAMPLE = 1000
_DATA_VALUE_TYPES = (numbers.Number, str, bytes, datetime.date, datetime.time, datetime.timedelta, decimal.Decimal)


def _is_data_value(element: Any) -> bool:
    import numpy as np

    if element is None or isinstance(element, (*_DATA_VALUE_TYPES, np.generic)):
        return True
    pandas = sys.modules.get("pandas")
    if pandas is None:
        return False
    try:
        return bool(pandas.isna(element))  # pd.NA, pd.NaT and the like
    except (TypeError, ValueError):
        return False


class NumpyArrayState(AbstractDataState[Any]):
    """A numpy array; plain arrays get generated column names: the labels' tell their role."""

    @staticmethod
    def accepts_value(value: Any) -> bool:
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
        columns = self.value.shape[1] if self.value.ndim >= 2 else 1
        return self._given_names_for(columns) or _column_names(self.datastate_type, columns)

    @property
    def generated_features(self) -> bool:
        return not self.value.dtype.names

    @property
    def dataframe(self) -> pd.DataFrame:
        import pandas as pd

        return pd.DataFrame(self.value, columns=list(self.features))

    def copy_size(self) -> int | None:
        return int(self.value.nbytes)

    def copied_value(self) -> Any:
        return self.value.copy()

    def __len__(self) -> int:
        return len(self.value)


# The most cells a sparse matrix's frame holds densely (64 MiB of doubles). A vectoriser's matrix of
# a few thousand rows fits many times over, and every test on it runs at the speed of plain columns;
# one beyond it keeps its frame sparse, which costs time but never the memory of a dense copy.
DENSE_CELLS_LIMIT = 8 * 2**20


class SparseMatrixState(AbstractDataState[Any]):
    """A SciPy sparse matrix (the output of text vectorisers); columns get generated names (the
    labels' tell their role), and the view is dense up to `DENSE_CELLS_LIMIT` cells and sparse
    beyond."""

    @property
    def features(self) -> Sequence[Hashable]:
        columns = self.value.shape[1] if len(self.value.shape) > 1 else 1
        return self._given_names_for(columns) or _column_names(self.datastate_type, columns)

    @property
    def generated_features(self) -> bool:
        return True

    @property
    def dataframe(self) -> pd.DataFrame:
        import pandas as pd

        matrix = self.value if len(self.value.shape) > 1 else self.value.reshape(1, -1)
        rows, columns = matrix.shape
        if rows * columns <= DENSE_CELLS_LIMIT:
            return pd.DataFrame(matrix.toarray(), columns=list(self.features))
        return pd.DataFrame.sparse.from_spmatrix(matrix, columns=list(self.features))

    def copy_size(self) -> int | None:
        parts = (getattr(self.value, part, None) for part in ("data", "indices", "indptr", "row", "col", "offsets"))
        return sum(int(part.nbytes) for part in parts if part is not None and hasattr(part, "nbytes"))

    def copied_value(self) -> Any:
        return self.value.copy()

    def __len__(self) -> int:
        return self.value.shape[0]


def _shown_polars_names(names: Sequence[str]) -> list[str]:
    """polars keeps a CSV header cell left blank (the index column pandas writes) as an empty name,
    which no test can show or select by; it is named as pandas' reader names it, `Unnamed: <position>`."""
    taken = set(names)
    shown = []
    for position, name in enumerate(names):
        if not name.strip():
            name = f"Unnamed: {position}"
            while name in taken:
                name += "_"
            taken.add(name)
        shown.append(name)
    return shown


def _polars_to_pandas(frame: Any) -> pd.DataFrame:
    try:
        converted = frame.to_pandas()
    except ImportError:
        import pandas as pd

        # polars converts through pyarrow, which is optional (or may be built for another
        # numpy); column by column through numpy needs neither.
        converted = pd.DataFrame({name: frame.get_column(name).to_numpy() for name in frame.columns})
    converted.columns = _shown_polars_names(list(frame.columns))
    return converted


class PolarsDataFrameState(AbstractDataState[Any]):
    """A polars frame or series."""

    @property
    def features(self) -> Sequence[Hashable]:
        import polars as pl

        if isinstance(self.value, pl.Series):
            return _shown_polars_names([str(self.value.name)])
        return _shown_polars_names(self.value.columns)

    @property
    def dataframe(self) -> pd.DataFrame:
        import polars as pl

        if isinstance(self.value, pl.Series):
            return _polars_to_pandas(self.value.to_frame())
        return _polars_to_pandas(self.value)

    def __len__(self) -> int:
        return len(self.value)


class PolarsLazyDataFrameState(AbstractDataState[Any]):
    """A polars lazy frame: features come from its schema, the view and length run the query."""

    @property
    def features(self) -> Sequence[Hashable]:
        return _shown_polars_names(self.value.collect_schema().names())

    @property
    def dataframe(self) -> pd.DataFrame:
        return _polars_to_pandas(self.value.collect())

    def __len__(self) -> int:
        import polars as pl

        return int(self.value.select(pl.len()).collect().item())

    @property
    def is_lazy(self) -> bool:
        return True


class SparkDataFrameState(AbstractDataState[Any]):
    """A Spark frame: the view brings every row to the driver, the length runs a job."""

    @property
    def features(self) -> Sequence[Hashable]:
        return list(self.value.columns)

    @property
    def unreadable_reason(self) -> str | None:
        """Why the frame's rows can no longer be read, or None while they can: a frame of a session
        the script stopped (`spark.stop()`) has no context left to run its jobs on."""
        context = getattr(getattr(self.value, "sparkSession", None), "_sc", None)
        if context is not None and getattr(context, "_jsc", True) is None:
            return "the script stopped its Spark session, so its rows can no longer be read"
        return None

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
    import numpy as np

    if isinstance(element, dict):
        parts = [_flatten_element(component) for component in element.values()]
    elif isinstance(element, (tuple, list)):
        parts = [_flatten_element(component) for component in element]
    else:
        return np.ravel(np.asarray(element))
    return np.concatenate(parts) if parts else np.empty(0)


class TensorflowDatasetState(AbstractDataState[Any]):
    """A TensorFlow dataset, viewed as one row per element with its components flattened."""

    @property
    def features(self) -> Sequence[Hashable]:
        # Taken from the view so that every feature names a column of it.
        return list(self.dataframe.columns)

    @property
    def dataframe(self) -> pd.DataFrame:
        import numpy as np
        import pandas as pd
        import tensorflow.data as tf_data

        if int(self.value.cardinality()) == tf_data.INFINITE_CARDINALITY:
            raise ValueError("dataset: expected a finite dataset, got an infinite (repeated) one")
        rows = [_flatten_element(element) for element in self.value.as_numpy_iterator()]
        if not rows:
            return pd.DataFrame()
        stacked = np.stack(rows)
        flat = stacked.reshape(stacked.shape[0], -1)
        return pd.DataFrame(flat, columns=[f"col_{n}" for n in range(flat.shape[1])])

    @property
    def generated_features(self) -> bool:
        return True

    def __len__(self) -> int:
        return int(self.value.cardinality())

class TensorflowTensorState(AbstractDataState[Any]):
    """A TensorFlow tensor; columns get generated names that carry the state's role."""

    @property
    def features(self) -> Sequence[Hashable]:
        shape = self.value.shape
        prefix = f"tensor_{_role_text(self.datastate_type)}_col"
        if len(shape) > 1 and shape[1] is not None:
            return [f"{prefix}{n}" for n in range(shape[1])]
        return [f"{prefix}1"]

    @property
    def generated_features(self) -> bool:
        return True

    @property
    def dataframe(self) -> pd.DataFrame:
        import pandas as pd

        frame = pd.DataFrame(self.value.numpy())
        frame.columns = list(self.features)
        return frame

    def __len__(self) -> int:
        first = self.value.shape[0]
        return 0 if first is None else int(first)


# The libraries in registration order: where types of one library share a base, the one
# declared first is tried first.


@DataStateFactory.on_import("pandas")
def _pandas_states() -> list[tuple[type, Any]]:
    import pandas as pd

    return [(pd.DataFrame, DataframeState), (pd.Series, DataframeState)]


@DataStateFactory.on_import("numpy")
def _numpy_states() -> list[tuple[type, Any]]:
    import numpy as np

    return [(np.ndarray, NumpyArrayState)]


@DataStateFactory.on_import("scipy.sparse")
def _sparse_states() -> list[tuple[type, Any]]:
    import scipy.sparse as sparse

    kinds = [sparse.spmatrix]
    if hasattr(sparse, "sparray"):  # the array flavour of newer SciPy shares no base with the matrices
        kinds.append(sparse.sparray)
    return [(kind, SparseMatrixState) for kind in kinds]


@DataStateFactory.on_import("polars")
def _polars_states() -> list[tuple[type, Any]]:
    import polars as pl

    return [(pl.Series, PolarsDataFrameState), (pl.DataFrame, PolarsDataFrameState),
            (pl.LazyFrame, PolarsLazyDataFrameState)]


@DataStateFactory.on_import("pyspark.sql")
def _spark_states() -> list[tuple[type, Any]]:
    from pyspark.sql import DataFrame as SparkDataFrame

    return [(SparkDataFrame, SparkDataFrameState)]


@DataStateFactory.on_import("tensorflow")
def _tensorflow_states() -> list[tuple[type, Any]]:
    import tensorflow as tf
    import tensorflow.data as tf_data

    return [(tf_data.Dataset, TensorflowDatasetState), (tf.Tensor, TensorflowTensorState)]
