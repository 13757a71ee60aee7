from __future__ import annotations

import io
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import polars as pl
import pytest

from ovix_vantrel.engine.entities.scanner import DataframeState, DataStateFactory, DataStateType
from ovix_vantrel.engine.entities.scanner import datastate_objects


def make_state(value, **fields):
    state = DataStateFactory.create_datastate(line_no=1, value=value, **fields)
    assert state is not None
    return state


@pytest.mark.parametrize(
    ("value", "features", "view_columns", "length"),
    [
        (pd.Series([1, 2, 3]), ["0"], ["0"], 3),
        (pd.Series([1, 2], name=""), ["0"], [""], 2),
        (pd.Series([1, 2], name=7), ["7"], ["7"], 2),
        (pd.DataFrame([[1, 2, 3]], columns=["a", "b", "a"]), ["a_0", "b", "a_1"], ["a_0", "b", "a_1"], 1),
        (pd.DataFrame([[1, 2]], columns=[0, 1]), ["0", "1"], ["0", "1"], 1),
    ],
)
def test_pandas_features_view_and_length(value, features, view_columns, length):
    original_columns = list(value.to_frame().columns if isinstance(value, pd.Series) else value.columns)
    state = make_state(value)
    assert type(state) is DataframeState
    assert list(state.features) == features
    view = state.dataframe
    assert list(view.columns) == view_columns and len(view) == length == len(state)
    assert view is not state.dataframe
    kept = value.to_frame().columns if isinstance(value, pd.Series) else value.columns
    assert list(kept) == original_columns


@pytest.mark.parametrize("labels", [["a", "a", "a_1"], [1, "1"], [0, 0, "0_0"]])
def test_pandas_features_never_repeat_and_name_the_view(labels):
    state = make_state(pd.DataFrame([range(len(labels))], columns=labels))
    assert len(set(state.features)) == len(labels)
    assert list(state.dataframe.columns) == list(state.features)
    assert state.categorical_features == []  # every feature selects exactly one column


@pytest.mark.parametrize(
    ("array", "role", "features", "length"),
    [
        (np.arange(5.0), DataStateType.GENERIC, ["col1"], 5),
        (np.arange(5.0), DataStateType.LABELS, ["label"], 5),
        (np.zeros((4, 3)), DataStateType.LABELS, ["label1", "label2", "label3"], 4),
        (np.zeros((2, 3, 4)), DataStateType.GENERIC, ["col1", "col2", "col3"], 2),
        (np.array([(1, 2.0)], dtype=[("x", "i8"), ("y", "f8")]), DataStateType.GENERIC, ["x", "y"], 1),
    ],
)
def test_numpy_generated_and_field_names(array, role, features, length):
    state = make_state(array, datastate_type=role)
    assert type(state) is datastate_objects.NumpyArrayState
    assert list(state.features) == features and len(state) == length


def test_numpy_names_follow_the_role_as_it_changes():
    state = make_state(np.zeros((4, 1)))
    assert state.features[0] == "col1"
    state.datastate_type = DataStateType.LABELS
    assert state.features[0] == "label"
    assert list(state.dataframe.columns) == list(state.features)


@pytest.mark.parametrize("array", [np.zeros((2, 3, 4)), np.array(5.0)])
def test_numpy_view_of_unframeable_arrays_fails(array):
    state = make_state(array)
    with pytest.raises(ValueError):
        state.dataframe


def test_numpy_view_shares_the_array():
    array = np.zeros((3, 2))
    view = make_state(array).dataframe
    assert view.shape == (3, 2) and np.shares_memory(view.to_numpy(), array)


@pytest.mark.parametrize(
    ("value", "features", "length"),
    [
        (pl.Series("s", [1, 2, 3]), ["s"], 3),
        (pl.DataFrame({"x": [1, 2], "y": ["a", None]}), ["x", "y"], 2),
        # A CSV whose index column pandas wrote with a blank header: named as pandas reads it back.
        (pl.read_csv(io.BytesIO(b",age\n0,31\n1,40\n")), ["Unnamed: 0", "age"], 2),
        (pl.DataFrame({" ": [1], "Unnamed: 0": [2]}), ["Unnamed: 0_", "Unnamed: 0"], 1),
        (pl.Series("", [1.5]), ["Unnamed: 0"], 1),
    ],
)
def test_polars_eager_states(value, features, length):
    state = make_state(value)
    assert type(state) is datastate_objects.PolarsDataFrameState and state.is_lazy is False
    view = state.dataframe
    assert isinstance(view, pd.DataFrame) and list(view.columns) == features == list(state.features)
    assert len(view) == length == len(state)


def test_polars_lazy_frame_runs_its_query_only_for_view_and_length():
    calls = []

    def counted(frame):
        calls.append(1)
        return frame

    lazy = pl.LazyFrame({"x": [1, 2, 3]}).map_batches(counted)
    state = make_state(lazy)
    assert type(state) is datastate_objects.PolarsLazyDataFrameState and state.is_lazy is True
    assert state.features == ["x"] and calls == []
    assert list(state.dataframe["x"]) == [1, 2, 3] and len(calls) == 1
    state.dataframe
    assert len(calls) == 2
    assert len(state) == 3


def test_spark_frame(spark):
    frame = spark.createDataFrame([(1, "a"), (2, "b"), (3, None)], ["n", "s"])
    state = make_state(frame)
    assert type(state) is datastate_objects.SparkDataFrameState and state.is_lazy is True
    assert state.features == ["n", "s"] and len(state) == 3
    view = state.dataframe
    assert list(view.columns) == ["n", "s"] and len(view) == 3
    assert state.numerical_features == ["n"]


def test_tensorflow_states():
    tf = pytest.importorskip("tensorflow")
    tensor = make_state(tf.constant([[1.0, 2.0, 3.0]] * 5))
    assert tensor.features == [f"tensor_DataStateType.GENERIC_col{n}" for n in range(3)] and len(tensor) == 5
    assert list(tensor.dataframe.columns) == tensor.features
    vector = make_state(tf.constant([1.0] * 5))
    assert vector.features == ["tensor_DataStateType.GENERIC_col1"] and vector.dataframe.shape == (5, 1)

    pairs = make_state(tf.data.Dataset.from_tensor_slices((np.zeros((4, 2)), np.ones(4))))
    assert pairs.dataframe.shape == (4, 3) and list(pairs.features) == list(pairs.dataframe.columns)
    assert len(pairs) == 4
    with pytest.raises((ValueError, TypeError)):
        len(make_state(tf.data.Dataset.from_tensor_slices(np.zeros(3)).repeat()))


def test_tensor_library_log_level_is_silenced():
    assert os.environ["TF_CPP_MIN_LOG_LEVEL"] == "3"


def test_missing_optional_libraries_leave_only_pandas_and_numpy_states():
    script = textwrap.dedent(
        """
        import sys
        for blocked in ("polars", "pyspark", "pyspark.sql", "tensorflow", "tensorflow.data"):
            sys.modules[blocked] = None  # makes the import raise ImportError
        import os
        os.environ["TF_CPP_MIN_LOG_LEVEL"] = "0"
        from ovix_vantrel.engine.entities.scanner import DataStateFactory
        import pandas
        print([t.__name__ for t in DataStateFactory.registered_types()])
        print(os.environ["TF_CPP_MIN_LOG_LEVEL"])
        """
    )
    lines = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout.split("\n")
    assert lines[:2] == ["['DataFrame', 'Series', 'ndarray']", "3"]


def test_a_library_is_registered_once_the_process_has_loaded_it_in_declared_order():
    script = textwrap.dedent(
        """
        import sys
        from ovix_vantrel.engine.entities.scanner import AgentStateFactory, DataStateFactory
        from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner

        DebuggerCodeScanner()
        heavy = ("pandas", "polars", "pyspark", "pyarrow", "pydantic_ai", "langgraph", "langsmith", "logfire")
        print(sorted(name for name in heavy if name in sys.modules))
        print(DataStateFactory.registered_types(), AgentStateFactory.registered_types())
        import polars
        import pandas
        print([f"{t.__module__.split('.')[0]}.{t.__name__}" for t in DataStateFactory.registered_types()])
        """
    )
    lines = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout.split("\n")
    assert lines[:3] == [
        "[]",
        "[] []",
        "['pandas.DataFrame', 'pandas.Series', 'numpy.ndarray', 'polars.Series', 'polars.DataFrame', "
        "'polars.LazyFrame']",
    ]


def _run_with_stand_in_tensor_library(body: str) -> list[str]:
    """Run ``body`` in a fresh interpreter where the stand-in tensor library imports."""
    stand_in = os.path.join(os.path.dirname(__file__), "fake_tensorflow")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([stand_in, os.environ.get("PYTHONPATH", "")])}
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(body)], capture_output=True, text=True, env=env, check=True
    )
    return result.stdout.splitlines()


def test_every_library_present_registers_all_nine_types_in_order():
    lines = _run_with_stand_in_tensor_library(
        """
        import pandas, polars, pyspark.sql, tensorflow
        from ovix_vantrel.engine.entities.scanner import DataStateFactory
        print([f"{t.__module__.split('.')[0]}.{t.__name__}" for t in DataStateFactory.registered_types()])
        """
    )
    assert lines == [
        "['pandas.DataFrame', 'pandas.Series', 'numpy.ndarray', 'polars.Series', 'polars.DataFrame', "
        "'polars.LazyFrame', 'pyspark.DataFrame', 'tensorflow.Dataset', 'tensorflow.Tensor']"
    ]


def test_tensor_and_dataset_views_with_the_stand_in_library():
    lines = _run_with_stand_in_tensor_library(
        """
        import numpy as np
        import tensorflow as tf
        from ovix_vantrel.engine.entities.scanner import DataStateFactory

        def state(value):
            return DataStateFactory.create_datastate(line_no=1, value=value)

        matrix = state(tf.constant(np.zeros((5, 3))))
        print(type(matrix).__name__, matrix.features, len(matrix), list(matrix.dataframe.columns) == matrix.features)
        print(state(tf.constant(np.zeros(5))).features, len(state(tf.constant(np.zeros(2)), )))
        print(len(state(tf.Tensor(np.zeros((0, 2)), shape=(None, 2)))))

        pairs = state(tf.data.Dataset([(np.array([1.0, 2.0]), np.float64(0)), (np.array([3.0, 4.0]), np.float64(1))]))
        print(type(pairs).__name__, pairs.dataframe.values.tolist(), pairs.features, len(pairs))
        print(pairs.categorical_features, sorted(pairs.metadata_json()["columns"]))
        records = state(tf.data.Dataset([{"a": np.float64(1), "b": np.zeros((2, 2))}]))
        print(records.dataframe.shape)
        try:
            state(tf.data.Dataset([np.zeros(1)], infinite=True)).dataframe
        except ValueError as error:
            print("refused:", error)
        """
    )
    assert lines == [
        "TensorflowTensorState ['tensor_DataStateType.GENERIC_col0', 'tensor_DataStateType.GENERIC_col1', "
        "'tensor_DataStateType.GENERIC_col2'] 5 True",
        "['tensor_DataStateType.GENERIC_col1'] 2",
        "0",
        "TensorflowDatasetState [[1.0, 2.0, 0.0], [3.0, 4.0, 1.0]] ['col_0', 'col_1', 'col_2'] 2",
        "[] ['col_0', 'col_1', 'col_2']",
        "(1, 5)",
        "refused: dataset: expected a finite dataset, got an infinite (repeated) one",
    ]


@pytest.mark.parametrize("limit, sparse", [(datastate_objects.DENSE_CELLS_LIMIT, False), (11, True)],
                         ids=["dense-within-the-limit", "sparse-beyond"])
def test_a_sparse_matrix_view_is_dense_up_to_the_cell_limit(monkeypatch, limit, sparse):
    from scipy import sparse as sp

    monkeypatch.setattr(datastate_objects, "DENSE_CELLS_LIMIT", limit)
    matrix = sp.csr_matrix(np.array([[0.0, 1.5, 0.0, 0.0], [2.0, 0.0, 0.0, 0.25], [0.0, 0.0, 0.0, 3.0]]))
    state = DataStateFactory.create_datastate(line_no=1, value=matrix, names={"x_train"})
    view = state.dataframe
    assert list(view.columns) == ["col1", "col2", "col3", "col4"] and len(state) == 3
    assert all(isinstance(dtype, pd.SparseDtype) for dtype in view.dtypes) is sparse
    np.testing.assert_array_equal(view.sparse.to_dense().to_numpy() if sparse else view.to_numpy(), matrix.toarray())
