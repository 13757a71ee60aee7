import pickle
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core import utils
from ovix_vantrel.core.utils import (
    _get_sample_data_path,
    abscorrcoef,
    flag_biased_groups,
    guess_cont_cat_col,
    load_obj,
    load_sample,
    safecorrcoef,
    save_obj,
    split_dataset,
)

NAN = float("nan")


@pytest.mark.parametrize(
    "x, y, signed, absolute",
    [
        ([1, 2, 3], [3, 2, 1], -1.0, 1.0),
        ([5, 5, 5], [1, 2, 3], 0.0, 0.0),
        ([1, 2, 3], [7, 7, 7], 0.0, 0.0),
        ([1.0, 2.0, NAN], [1, 2, 3], 0.0, 0.0),
        (np.array([1.0, 2.0, 4.0]), pd.Series([2.0, 4.0, 8.0]), 1.0, 1.0),
    ],
)
def test_guarded_correlations(x, y, signed, absolute):
    assert safecorrcoef(x, y) == pytest.approx(signed, abs=1e-12)
    assert abscorrcoef(x, y) == pytest.approx(absolute, abs=1e-12)


def test_guarded_correlation_of_a_constant_is_a_plain_float():
    assert type(safecorrcoef([5, 5], [1, 2])) is float
    assert type(abscorrcoef([1.0, 2.0, NAN], [1, 2, 3])) is float


def test_unequal_lengths_fail_in_numpy():
    with pytest.raises(ValueError):
        safecorrcoef([1, 2, 3], [1, 2])


@pytest.mark.parametrize(
    "metrics, cutoff, flagged",
    [
        ({"a": 5.0, "b": NAN, "c": -2.0, "d": 7.0}, 0.5, ["d"]),
        ({"a": 3, "b": 0, "c": -1}, 1.0, ["a"]),
        ({"x": 2.0, "y": 2.0}, 0.5, ["x"]),
        ({"a": 1.0, "b": 9.0, "c": 4.0}, 1.0, ["b", "c", "a"]),
        ({}, 0.5, []),
        ({"a": 1.0, "b": 2.0}, 0, []),
        ({"a": 1.0, "b": 2.0, "c": 3.0, "d": 4.0}, 0.2, []),
    ],
)
def test_flag_biased_groups(metrics, cutoff, flagged):
    before = dict(metrics)
    assert flag_biased_groups(metrics, cutoff) == flagged
    assert metrics.keys() == before.keys()


def test_flag_biased_groups_rejects_values_numpy_cannot_test():
    with pytest.raises(TypeError):
        flag_biased_groups({"a": "high"}, 1.0)


def test_save_obj_joins_prefix_and_name_and_load_obj_joins_paths(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "out").mkdir()
    save_obj({"k": 1}, "model", "out/")
    save_obj([2], "model", "out")
    assert (tmp_path / "out" / "model.pkl").exists()
    assert (tmp_path / "outmodel.pkl").exists()
    with open(tmp_path / "out" / "model.pkl", "rb") as stored:
        assert stored.read()[:2] == b"\x80\x04"  # pickle protocol 4
    assert load_obj("model", Path("out")) == {"k": 1}


@pytest.mark.parametrize(
    "call",
    [
        lambda: load_obj("model", "out"),
        lambda: save_obj(1, "model", Path("out")),
    ],
)
def test_object_files_reject_the_other_kind_of_path(call):
    with pytest.raises(TypeError):
        call()


def test_load_obj_of_a_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        load_obj("absent", tmp_path)


@pytest.mark.parametrize(
    "folder, tail",
    [(None, ("core", "sample_data")), ("db/migrations", ("core", "db", "migrations"))],
)
def test_packaged_folders_sit_beside_the_core_modules(folder, tail):
    path = _get_sample_data_path() if folder is None else _get_sample_data_path(folder)
    assert path.parts[-len(tail) :] == tail
    assert path.parts[-len(tail) - 1] == "ovix_vantrel"


@pytest.fixture
def sample_folder(tmp_path, monkeypatch):
    monkeypatch.setattr(utils, "_get_sample_data_path", lambda folder_name="sample_data": tmp_path)
    frame = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    frame.to_csv(tmp_path / "adult.csv", index=False)
    return tmp_path, frame


def test_load_sample_prefers_pickles_then_csv(sample_folder):
    folder, frame = sample_folder
    pd.testing.assert_frame_equal(load_sample("adult"), frame)
    pd.testing.assert_frame_equal(load_sample("adult.csv"), frame)
    with open(folder / "adult.pkl", "wb") as stored:
        pickle.dump("pickled", stored, protocol=4)
    assert load_sample("adult") == "pickled"


@pytest.mark.parametrize("name", ["absent", "census", "notes.txt", "../../x", "../sample_data/adult", "", None])
def test_load_sample_accepts_only_the_samples_and_names_them(sample_folder, name):
    folder, _ = sample_folder
    (folder / "notes.txt").write_text("hello")
    (folder.parent / "x.pkl").write_bytes(pickle.dumps("outside", protocol=4))
    with pytest.raises(ValueError, match=r"filename: no sample named .*; the samples are adult$"):
        load_sample(name)


def test_shipped_samples_are_named_when_another_is_asked_for():
    with pytest.raises(ValueError, match="the samples are adult, adult_test, compas, compas_test$") as raised:
        load_sample("census")
    assert "site-packages" not in str(raised.value) and "/" not in str(raised.value)


@pytest.mark.parametrize("name, rows", [("adult", 22792), ("compas", 5049)])
def test_shipped_samples_load_as_frames(name, rows):
    frame = load_sample(name)
    assert isinstance(frame, pd.DataFrame) and len(frame) == rows
    assert not any(str(column).startswith("Unnamed") for column in frame.columns)


# The column typing and splits of this module stand alone; they behave like the dataset helpers.


@pytest.mark.parametrize(
    "rows, distinct, categorical",
    [(5000, 4, True), (5000, 5, False), (10, 10, False), (300_000, 299, True), (300_000, 300, False)],
)
@pytest.mark.parametrize("layout", ["spread", "in runs"])
def test_integer_columns_are_categorical_by_distinct_ratio(rows, distinct, categorical, layout):
    positions = np.arange(rows)
    frame = pd.DataFrame({"n": positions % distinct if layout == "spread" else positions * distinct // rows})
    cats, conts = guess_cont_cat_col(frame, ["n"])
    assert (list(cats), list(conts)) == ((["n"], []) if categorical else ([], ["n"]))


@pytest.mark.parametrize("distinct", [3, 200])
@pytest.mark.parametrize("numpy_type, nullable_type", [("int64", "Int64"), ("int32", "Int32"), ("float64", "Float64"),
                                                       ("int64", "int64[pyarrow]"), ("float64", "double[pyarrow]")])
@pytest.mark.parametrize("with_missing", [False, True])
def test_nullable_numbers_are_guessed_as_their_numpy_types(distinct, numpy_type, nullable_type, with_missing):
    if "pyarrow" in nullable_type:
        pytest.importorskip("pyarrow")
    values = pd.Series(np.arange(5000) % distinct, dtype=numpy_type)
    nullable = values.astype(nullable_type)
    if with_missing:
        # pandas keeps integers with a missing value as floats; the nullable type keeps them as they are.
        values, nullable = values.astype(np.float64), nullable.copy()
        values[7], nullable[7] = np.nan, pd.NA
    expected = guess_cont_cat_col(pd.DataFrame({"n": values}), ["n"])
    cats, conts = guess_cont_cat_col(pd.DataFrame({"n": nullable}), ["n"])
    assert (list(cats), list(conts)) == (list(expected[0]), list(expected[1]))
    assert (list(cats), list(conts)) == ((["n"], []) if distinct == 3 else ([], ["n"]))


def test_frame_columns_are_categorical_by_type():
    frame = pd.DataFrame(
        {
            "text": list("abcdefghij"),
            "flag": [True, False] * 5,
            "small": np.arange(10, dtype="int8"),
            "wide": np.arange(10, dtype="int64"),
            3: np.linspace(0, 1, 10),
        }
    )
    cats, conts = guess_cont_cat_col(frame, list(frame.columns))
    assert sorted(cats) == ["flag", "small", "text"]
    assert sorted(conts) == ["3", "wide"]
    assert cats.dtype.kind == conts.dtype.kind == "U"


def test_text_arrays_are_categorical_and_names_are_required():
    cats, conts = guess_cont_cat_col(np.array([["a", "b"], ["c", "d"]], dtype=object), ["x", "y"])
    assert sorted(cats) == ["x", "y"] and len(conts) == 0
    with pytest.raises(TypeError):
        guess_cont_cat_col(None)
    with pytest.raises(ZeroDivisionError):
        guess_cont_cat_col(pd.DataFrame({"a": pd.Series([], dtype=float)}), ["a"])


@pytest.mark.parametrize(
    "splits, sizes",
    [((0.6, 0.2, 0.2), (60, 20, 20)), ((0.8, 0.2, 0.0), (80, 20, 0)), ((0.7, 0.3, 0.0), (70, 30, 0))],
)
def test_split_dataset_shares_cover_every_row_once(splits, sizes):
    parts = split_dataset(range(100), splits, 4)
    assert tuple(len(part) for part in parts) == sizes
    assert sorted(sum(parts, ())) == list(range(100))
    assert parts == split_dataset(list(range(100)), splits, 4)
    assert all(isinstance(part, tuple) for part in parts)


def test_split_dataset_edge_ratios():
    assert split_dataset(range(5), (0.0, 1, 0.0), 1) == ((), (0, 1, 2, 3, 4), ())
    training, validation, testing = split_dataset(range(10), (0.8, 0, 0.2), 1)
    assert validation == (9,)
    assert sorted(training + testing) == list(range(9))
    assert len(testing) == 2
    with pytest.raises(IndexError):
        split_dataset(range(5), (0.0, 1), 1)
    with pytest.raises(ValueError):
        split_dataset(range(10), (0.0, 0.5, 0.5), 1)
