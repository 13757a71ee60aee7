import re
import threading
import warnings

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from ovix_vantrel.core.datasets.builders import __all__ as exported
from ovix_vantrel.core.datasets.builders.simple_dataset_builder import DatasetError, split_rows
from ovix_vantrel.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset


def _roles(builder):
    return (
        set(builder.categorical_features),
        set(builder.continuous_features),
        list(builder.id_features),
        list(builder.date_features),
    )


def test_new_builder_state_and_reset_replace_containers():
    builder = SimpleDatasetBuilder()
    assert exported == ["SimpleDatasetBuilder", "BiasDatasetBuilder"]
    assert (builder.name, builder.target_name, builder.prediction_name, builder.prediction_data) == ("", "", None, None)
    assert builder.target_data.dtype == np.int64 and builder.training_target.dtype == np.int64
    assert builder.splits == () and not hasattr(builder, "random_seed")
    assert builder.add_name("n").add_target_name("t") is builder
    categorical = builder.categorical_features
    builder.add_feature_names(["a"]).add_categorical_features(["a"]).add_train_test_valid_splits((0.6, 0.2, 0.2), 7)
    builder.reset()
    assert categorical == ["a"] and builder.categorical_features == []
    assert (builder.random_seed, builder.splits, builder.name) == (7, (), "")


@pytest.mark.parametrize(
    "fractions, stored",
    [
        ((0.6, 0.2, 0.2), (0.6, 0.2, 0.2)),
        ((0.8, 0.2, 0.0), (0.8, 0.2, 0.0)),
        ((0.7, 0.2, 0.1), (0.7, 0.2, 0.1)),  # sums to 0.9999999999999999: close enough to 1
        ([0, 1, 0], (0.0, 1.0, 0.0)),
        (np.array([0.5, 0.5, 0.0]), (0.5, 0.5, 0.0)),
        # Weights are shares of the rows.
        ((3, 1, 1), (0.6, 0.2, 0.2)),
        ((60, 20, 20), (0.6, 0.2, 0.2)),
        ((0.3, 0.1, 0.1), (0.6, 0.2, 0.2)),
        ((4, 1, 0), (0.8, 0.2, 0.0)),
    ],
)
def test_split_fractions_are_stored_as_floats(fractions, stored):
    splits = SimpleDatasetBuilder().add_train_test_valid_splits(fractions).splits
    assert splits == pytest.approx(stored, abs=1e-15) and all(type(fraction) is float for fraction in splits)


def test_split_weights_cut_the_rows_as_their_shares(frame):
    dataset = SimpleDatasetBuilder.dataset(frame, train_valid_test_splits=(3, 1, 1))
    parts = (dataset.number_of_training_samples, dataset.number_of_validation_samples,
             dataset.number_of_testing_samples)
    assert sum(parts) == len(frame) and parts[0] == pytest.approx(0.6 * len(frame), abs=1)


@pytest.mark.parametrize(
    "fractions, message",
    [
        ((0.8, 0.2), "three fractions"),
        ((), "three fractions"),
        ((0.5, 0.25, 0.25, 0.0), "three fractions"),
        (0.8, "three fractions"),
        (("0.6", 0.2, 0.2), "three fractions"),
        ((0, 0, 0), "non-negative weights with a positive sum"),
        ((1.2, -0.2, 0.0), "non-negative weights with a positive sum"),
        ((0.5, float("nan"), 0.5), "non-negative weights with a positive sum"),
        ((float("inf"), 1, 1), "non-negative weights with a positive sum"),
        ((1e308, 1e308, 1e308), "non-negative weights with a positive sum"),
        # Integers would reach the splitter as row counts; no training part cannot be cut.
        ((0, 0, 1), "leaves no training rows"),
        ((0.0, 0.5, 0.5), "leaves no training rows"),
    ],
)
def test_unusable_split_fractions_are_refused_up_front(fractions, message, frame):
    builder = SimpleDatasetBuilder().add_train_test_valid_splits((0.6, 0.2, 0.2), 5)
    with pytest.raises(ValueError, match=f"train_valid_test_splits.*{message}"):
        builder.add_train_test_valid_splits(fractions, 9)
    assert (builder.splits, builder.random_seed) == ((0.6, 0.2, 0.2), 5)
    for factory in (SimpleDatasetBuilder.dataset, BiasDatasetBuilder.from_dataframe):
        with pytest.raises(ValueError, match="train_valid_test_splits"):
            factory(frame, train_valid_test_splits=fractions)


@pytest.mark.parametrize(
    "rows, fractions, needed",
    [(0, (0.8, 0.2, 0.0), 2), (1, (0.8, 0.2, 0.0), 2), (2, (0.6, 0.2, 0.2), 3), (0, (0, 1, 0), 1)],
)
def test_frames_too_small_to_split_say_how_many_rows_are_needed(rows, fractions, needed, frame):
    message = f"has {rows} rows?; splitting it by train_valid_test_splits .* needs at least {needed} rows"
    with pytest.raises(DatasetError, match=message):
        SimpleDatasetBuilder.dataset(frame.iloc[:rows], train_valid_test_splits=fractions)
    dataset = SimpleDatasetBuilder.dataset(frame.iloc[:needed], train_valid_test_splits=fractions)
    assert dataset.number_of_samples == needed
    builder = SimpleDatasetBuilder.from_dataframe(frame.iloc[:needed], train_valid_test_splits=fractions)
    if rows:
        builder.add_feature_data(frame.iloc[:rows]).add_target_data(frame["income"].iloc[:rows])
        with pytest.raises(DatasetError, match=message):
            builder.build()


def test_roles_stay_exclusive():
    builder = SimpleDatasetBuilder().add_feature_names(["a", "b", "c", "d"])
    steps = [
        (builder.add_categorical_features, ["a"], ({"a"}, {"b", "c", "d"}, [], [])),
        (builder.add_continuous_features, ["a", "b", "b"], ({"c", "d"}, {"a", "b"}, [], [])),
        (builder.add_id_features, ["d"], ({"c"}, {"a", "b"}, ["d"], [])),
        (builder.add_categorical_features, ["a"], ({"a"}, {"b", "c"}, ["d"], [])),
        (builder.add_date_features, [], ({"a"}, {"b", "c"}, ["d"], [])),
    ]
    for setter, names, roles in steps:
        assert setter(names) is builder
        assert _roles(builder) == roles
    assert builder.add_categorical_features(["a", "a"]).categorical_features == ["a", "a"]
    assert len(builder.add_continuous_features(["b", "b"]).continuous_features) == 1


def test_unknown_role_name_is_refused_without_change():
    builder = SimpleDatasetBuilder().add_feature_names(["a", "b"]).add_categorical_features(["a"])
    with pytest.raises(DatasetError, match=r"The features \{'x'\} are not in the set"):
        builder.add_categorical_features(["a", "x"])
    assert _roles(builder) == ({"a"}, {"b"}, [], [])


def _whole_frame_builder(rows=20):
    features = pd.DataFrame({"a": range(rows), "b": range(rows, 2 * rows)})
    return (
        SimpleDatasetBuilder()
        .add_feature_names(["a", "b"])
        .add_feature_data(features)
        .add_target_data(pd.Series(range(rows), name="y"))
        .add_target_name("y")
        .add_categorical_features([])
    )


def test_build_cuts_by_position_and_repeats_the_same_split():
    builder = _whole_frame_builder().add_train_test_valid_splits((0.6, 0.2, 0.2), 3)
    first, second = builder.build(), builder.build()
    assert isinstance(first, SimplePandasDataset)
    assert (first.number_of_training_samples, first.number_of_validation_samples, first.number_of_testing_samples) == (12, 4, 4)
    for part in ("features_training", "features_validation", "features_testing"):
        assert getattr(first, part)["a"].tolist() == getattr(second, part)["a"].tolist()
    assert first.target_training.tolist() == first.features_training["a"].tolist()


def test_build_chooses_whole_frame_data_over_supplied_parts():
    supplied = pd.DataFrame({"a": [100], "b": [200]})
    builder = _whole_frame_builder()
    for add_features, add_target in (
        (builder.add_feature_training_data, builder.add_target_training_data),
        (builder.add_feature_validation_data, builder.add_target_validation_data),
        (builder.add_feature_test_data, builder.add_target_test_data),
    ):
        add_features(supplied)
        add_target(pd.Series([1]))
    with pytest.raises(DatasetError, match=r"^No training, test or validation data provided\.$"):
        SimpleDatasetBuilder().build()
    # Without fractions the whole frame cannot be cut: the supplied part is used.
    assert builder.build().features_training["a"].tolist() == [100]
    builder.add_train_test_valid_splits((0.5, 0.5, 0.0))
    assert 100 not in builder.build().features_training["a"].tolist()


def test_whole_data_without_fractions_is_refused_naming_the_missing_call():
    features = pd.DataFrame({"a": range(20), "b": range(20)})
    builder = (SimpleDatasetBuilder().add_feature_names(["a", "b"]).add_continuous_features(["a", "b"])
               .add_target_name("y").add_feature_data(features).add_target_data(pd.Series([0, 1] * 10, name="y")))
    with pytest.raises(DatasetError, match=r"^No training, test or validation data provided\. add_feature_data gave the "
                                           r"whole data, but nothing cuts it into parts: call add_train_test_valid_splits"):
        builder.build()
    assert len(builder.add_train_test_valid_splits().build().features_training) == 12


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda b: b.add_target_data(pd.Series(range(15))), "The target data has 15 rows but the features have 20 rows."),
        (lambda b: b.add_target_data(pd.Series(range(25))), "The target data has 25 rows but the features have 20 rows."),
        (lambda b: b.add_prediction_data(pd.Series(range(3))), "The prediction data has 3 rows but the features have 20 rows."),
    ],
)
def test_parts_of_different_lengths_are_refused(change, message):
    builder = change(_whole_frame_builder().add_train_test_valid_splits())
    with pytest.raises(DatasetError, match=message):
        builder.build()


def test_supplied_parts_of_different_lengths_are_refused():
    builder = (
        SimpleDatasetBuilder()
        .add_feature_names(["a"])
        .add_feature_training_data(pd.DataFrame({"a": [1, 2, 3]}))
        .add_target_training_data(pd.Series([0, 1]))
    )
    with pytest.raises(DatasetError, match="The training target has 2 rows but the training features have 3 rows."):
        builder.build()


@pytest.mark.parametrize(
    "values, date_features, convert, fmt, expected",
    [
        (["1", "2.5"], None, False, "", [1.0, 2.5]),
        (["1", "x"], None, False, "", ["1", "x"]),
        (["2021-03-04", "2021-03-05"], ["d"], False, "", ["2021-03-04", "2021-03-05"]),
        (["2021-03-04", "nope"], ["d"], True, "", [pd.Timestamp("2021-03-04"), pd.NaT]),
        (["04/03/2021", "2021-03-04"], ["d"], True, "%d/%m/%Y", [pd.Timestamp("2021-03-04"), pd.NaT]),
        # Dates written as digits must not be read as nanoseconds since 1970.
        (["20210304", "20211231"], ["d"], True, "", [pd.Timestamp("2021-03-04"), pd.Timestamp("2021-12-31")]),
        (["20210304", "20211231"], ["d"], False, "", [20210304, 20211231]),
        (["7", "8"], ["other"], True, "", [7, 8]),
        # Flags with a missing entry (a nullable flag as read from a file) are flags, not the numbers 1 and 0.
        ([True, None, False], None, False, "", [True, None, False]),
        ([False, np.nan, True], None, False, "", [False, None, True]),
        # Durations are read as their nanoseconds, a missing one staying missing.
        ([pd.Timedelta(hours=1), pd.NaT], None, False, "", [3.6e12, None]),
        ([pd.Timedelta(hours=1), pd.Timedelta(0)], None, False, "", [3_600_000_000_000, 0]),
    ],
)
def test_frame_conversion(values, date_features, convert, fmt, expected):
    df = pd.DataFrame({"d": values})
    assert SimpleDatasetBuilder.smart_convert_dataframe(df, date_features, convert, fmt) is None
    converted = [None if pd.isna(value) else value for value in df["d"].tolist()]
    expected = [None if pd.isna(value) else value for value in expected]
    assert converted == expected
    assert [type(value) for value in converted] == [type(value) for value in expected]  # True is no 1.0


def test_existing_datetime_column_is_left_untouched():
    stamps = pd.to_datetime(["2021-01-01", "2021-01-02"]).tz_localize("UTC")
    df = pd.DataFrame({"d": stamps})
    SimpleDatasetBuilder.smart_convert_dataframe(df, ["d"], True)
    assert df["d"].tolist() == list(stamps)


@pytest.mark.parametrize("arrow_type", ["timestamp[ns][pyarrow]", "timestamp[us, tz=UTC][pyarrow]",
                                        "timestamp[s][pyarrow]", "date32[day][pyarrow]"])
def test_an_arrow_date_column_is_held_as_the_same_dates_in_pandas_type(arrow_type):
    # read_csv(..., dtype_backend="pyarrow") and read_parquet hand dates over in Arrow types.
    pytest.importorskip("pyarrow")
    stamps = pd.Series(pd.to_datetime(["2021-01-01", "2021-03-04", None, "2021-03-04"]))
    if "UTC" in arrow_type:
        stamps = stamps.dt.tz_localize("UTC")
    frame = pd.DataFrame({"when": stamps.astype(arrow_type), "x": [1.5, 2.5, 3.5, 4.5], "y": [0, 1, 0, 1]})
    given = frame.copy()
    built = SimpleDatasetBuilder.datasets(training_features=frame, label="y", register_creation=False)
    numpy_dates = SimpleDatasetBuilder.datasets(training_features=frame.assign(when=stamps), label="y",
                                                register_creation=False)
    held = built.features_training["when"]
    assert pd.api.types.is_datetime64_any_dtype(held.dtype) and not isinstance(held.dtype, pd.ArrowDtype)
    assert held.tolist() == numpy_dates.features_training["when"].tolist()
    assert built.categorical_features == numpy_dates.categorical_features == ("when",)
    pd.testing.assert_frame_equal(frame, given)


@pytest.mark.parametrize("categories", [[1, 2, 3, 99], [0.5, 1.5, 7.0], ["1", "2", "3"]],
                         ids=["whole numbers", "fractions", "digits as text"])
def test_a_category_column_keeps_its_categories_and_its_role(categories):
    # A model fitted on the caller's frame (LightGBM, XGBoost) refuses the column read as plain numbers.
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"grade": pd.Categorical(rng.choice(categories[:3], 40), categories=categories),
                          "x": rng.normal(size=40), "y": rng.integers(0, 2, 40)})
    dataset = SimpleDatasetBuilder.datasets(training_features=frame[:30], validation_features=frame[30:], label="y",
                                            register_creation=False)
    for part, rows in ((dataset.features_training, frame[:30]), (dataset.features_validation, frame[30:])):
        assert part["grade"].dtype == frame["grade"].dtype
        assert part["grade"].tolist() == rows["grade"].tolist()
    assert "grade" in dataset.categorical_features


@pytest.mark.parametrize("roles", [dict(cont_col=["grade", "x"]), dict(cat_col=[]), dict(cat_col=[], cont_col=["x"])],
                         ids=["listed continuous", "left out of the categorical list", "listed in neither"])
def test_a_category_column_of_numbers_read_as_continuous_is_measured_as_its_numbers(roles):
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({"grade": pd.Categorical(rng.choice([1, 2, 3], 40), categories=[1, 2, 3, 99]),
                          "x": rng.normal(size=40), "y": rng.integers(0, 2, 40)})
    dataset = SimpleDatasetBuilder.datasets(training_features=frame, label="y", register_creation=False, **roles)
    assert "grade" in dataset.continuous_features
    assert dataset.mean("grade") == pytest.approx(frame["grade"].astype(int).mean())


# ---------------------------------------------------------------- from one frame


def test_from_dataframe_picks_target_roles_and_leaves_the_caller_alone(frame):
    original = frame.copy()
    categorical = ["city"]
    builder = SimpleDatasetBuilder.from_dataframe(frame, cat_features=categorical, dataset_name="people")
    assert (builder.target_name, builder.feature_names, builder.name) == ("income", ["age", "city"], "people")
    assert _roles(builder) == ({"city"}, {"age"}, [], [])
    assert builder.target_categorical is False
    assert builder.splits == (0.6, 0.2, 0.2) and builder.random_seed == 2
    pd.testing.assert_frame_equal(frame, original)
    assert categorical == ["city"]
    dataset = builder.build()
    assert dataset.number_of_samples == 200 and dataset.target_name == "income"


@pytest.mark.parametrize(
    "kwargs, target, categorical, continuous",
    [
        ({}, "income", {"city"}, {"age"}),
        ({"target_feature": ""}, "income", {"city"}, {"age"}),
        ({"target_feature": 0}, "income", {"city"}, {"age"}),
        ({"target_feature": "city"}, "city", set(), {"age", "income"}),
        ({"cat_features": ["city", "age"], "target_feature": "city"}, "city", {"age"}, {"income"}),
        ({"cont_features": ["age"]}, "income", {"city"}, {"age"}),
        ({"cat_features": ["age"], "cont_features": ["city"]}, "income", {"age"}, {"city"}),
        ({"prediction_feature": "age"}, "income", {"city"}, set()),
    ],
)
def test_from_dataframe_role_choices(frame, kwargs, target, categorical, continuous):
    builder = SimpleDatasetBuilder.from_dataframe(frame, **kwargs)
    assert builder.target_name == target
    assert (set(builder.categorical_features), set(builder.continuous_features)) == (categorical, continuous)


def test_categorical_target_named_in_cat_features_stays_categorical(frame):
    builder = SimpleDatasetBuilder.from_dataframe(frame, target_feature="age", cat_features=["age", "city"])
    assert builder.target_categorical is True and builder.categorical_features == ["city"]


def _digits():
    from sklearn.datasets import load_digits

    digits = load_digits(as_frame=True).frame
    return digits[["pixel_0_2", "pixel_0_3", "target"]], "target"


def _labelled(values) -> tuple[pd.DataFrame, str]:
    return pd.DataFrame({"x": np.arange(len(values), dtype=float), "label": values}), "label"


def _with_missing(values) -> tuple[pd.DataFrame, str]:
    """Labels with a few missing, which pandas keeps as floats."""
    values = np.asarray(values, dtype=float)
    values[::97] = np.nan
    return _labelled(values)


@pytest.mark.parametrize(
    "data, categorical",
    [
        pytest.param(_digits, True, id="digits 0-9 over 1797 rows"),
        pytest.param(lambda: _labelled(np.arange(1000) % 5 + 1), True, id="ratings 1-5"),
        pytest.param(lambda: _labelled(np.arange(1000) % 20), True, id="twenty classes"),
        pytest.param(lambda: _labelled(np.arange(1000) % 21), False, id="twenty-one values"),
        pytest.param(lambda: _labelled(np.arange(1000) % 72 + 18), False, id="ages 18-89"),
        pytest.param(lambda: _labelled(np.arange(12) % 8), False, id="values that hardly repeat"),
        pytest.param(lambda: _labelled((np.arange(1000) % 5).astype(float)), False, id="five float values"),
        pytest.param(lambda: _with_missing(np.arange(1000) % 2), True, id="0/1 with a few missing"),
        pytest.param(lambda: _with_missing(np.arange(1000) % 21), False, id="twenty-one values with a few missing"),
        pytest.param(lambda: _with_missing(np.arange(1000) % 4 / 2), False, id="halves with a few missing"),
    ],
)
def test_a_handful_of_integer_labels_is_a_categorical_target(data, categorical):
    frame, target = data()
    assert SimpleDatasetBuilder.from_dataframe(frame, target_feature=target).target_categorical is categorical
    dataset = SimpleDatasetBuilder.datasets(training_features=frame, label=target, register_creation=False)
    assert dataset.target_categorical is categorical


def test_identifier_and_date_names_sort_the_categorical_list(frame):
    df = frame.assign(zone=frame["city"], key=range(200))
    builder = SimpleDatasetBuilder.from_dataframe(
        df[["zone", "city", "key", "age", "income"]], cat_features=["zone", "city"], id_features=["key"]
    )
    assert builder.categorical_features == ["city", "zone"] and builder.id_features == ["key"]


def test_prediction_column_becomes_prediction_data(frame):
    builder = SimpleDatasetBuilder.from_dataframe(frame, target_feature="city", prediction_feature="age")
    assert builder.prediction_name == "age" and builder.feature_names == ["income"]
    dataset = builder.build()
    assert len(dataset.prediction_testing) == len(dataset.target_testing)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"target_feature": "salary"}, "Target feature salary not present in dataframe."),
        ({"prediction_feature": "p"}, "Prediction feature p not present in dataframe."),
        ({"prediction_feature": ""}, "Prediction feature  not present in dataframe."),
        ({"cat_features": ["zip"]}, "Categorical features specified that are not present in dataframe."),
        ({"prediction_feature": "age", "cat_features": ["age"]}, "Categorical features specified"),
        ({"id_features": ["income"]}, r"The features \{'income'\} are not in the set"),
    ],
)
def test_from_dataframe_refusals(frame, kwargs, message):
    with pytest.raises(DatasetError, match=message):
        SimpleDatasetBuilder.from_dataframe(frame, **kwargs)


def test_duplicate_columns_are_refused_before_anything_else():
    df = pd.DataFrame([[1, 2]], columns=["a", "a"])
    with pytest.raises(DatasetError, match="^Duplicate columns in dataframe. Repeated: 'a'.$"):
        SimpleDatasetBuilder.from_dataframe(df, target_feature="nope")


# ---------------------------------------------------------------- from split frames


def _abY(rows, start=0):
    return pd.DataFrame({"a": range(start, start + rows), "b": ["x"] * rows, "y": [0, 1] * (rows // 2) + [0] * (rows % 2)})


def test_split_frames_keep_their_rows_and_relabel_them():
    builder = SimpleDatasetBuilder.from_split_dataframes(_abY(2), _abY(1, 10), _abY(1, 20))
    assert (builder.target_name, builder.feature_names) == ("y", ["a", "b"])
    assert builder.training_data.index.tolist() == [0, 1]
    assert builder.validation_data.index.tolist() == [0] and builder.validation_data["a"].tolist() == [10]
    assert builder.test_data["a"].tolist() == [20]
    dataset = builder.build()
    assert (dataset.number_of_training_samples, dataset.number_of_validation_samples) == (2, 1)


@pytest.mark.parametrize("given", ["training", "validation", "testing"])
def test_a_single_split_frame_gives_empty_other_parts(given):
    builder = SimpleDatasetBuilder.from_split_dataframes(**{given: _abY(4)})
    parts = {"training": builder.training_data, "validation": builder.validation_data, "testing": builder.test_data}
    assert len(parts[given]) == 4
    assert all(len(p) == 0 and list(p.columns) == ["a", "b"] for name, p in parts.items() if name != given)


@pytest.mark.parametrize(
    "validation, message",
    [
        (_abY(2).assign(extra=1), "Validation dataframe contains columns not in training dataframe"),
        # Same number of columns, other names: refused too.
        (_abY(2).rename(columns={"b": "c"}), "Validation dataframe contains columns not in training dataframe"),
        (pd.DataFrame([[1, 2, 3]], columns=["a", "a", "y"]), "Duplicate columns in validation dataframe."),
    ],
)
def test_split_frames_must_share_their_columns(validation, message):
    with pytest.raises(DatasetError, match=message):
        SimpleDatasetBuilder.from_split_dataframes(_abY(2), validation)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"training": _abY(0)}, "No feature data provided."),
        ({}, "No training, validation or testing dataframe provided."),
        ({"training": _abY(2), "target_feature": "z"}, "Target feature z not present in dataframes."),
        ({"training": _abY(2), "prediction_feature": "p"}, "Prediction feature p not present in dataframe."),
    ],
)
def test_split_frame_refusals(kwargs, message):
    with pytest.raises(DatasetError, match=message):
        SimpleDatasetBuilder.from_split_dataframes(**kwargs)


# (constructor, its keywords besides the frame, the parameter that names the target)
CONSTRUCTORS = [
    (lambda frame, **named: SimpleDatasetBuilder.datasets(training_features=frame, **named), "label"),
    (lambda frame, **named: SimpleDatasetBuilder.dataset(frame, **named), "label"),
    (lambda frame, **named: SimpleDatasetBuilder.from_dataframe(frame, **named), "target_feature"),
    (lambda frame, **named: SimpleDatasetBuilder.from_split_dataframes(frame, **named), "target_feature"),
    (lambda frame, **named: BiasDatasetBuilder.datasets(
        training_features=frame, bias_params=BiasParams("a", 0, 1, 1, 0), **named), "label"),
]


@pytest.mark.parametrize("build, parameter", CONSTRUCTORS, ids=["datasets", "dataset", "from_dataframe",
                                                               "from_split_dataframes", "bias datasets"])
def test_a_target_left_unnamed_is_the_last_column_and_a_warning_names_it(build, parameter):
    frame = _abY(20)[["y", "a", "b"]]
    with pytest.warns(UserWarning, match=f"^No {parameter} was named, so the last column 'b' is taken as the "
                                         f"target; name the target column with {parameter}= ") as caught:
        build(frame)
    # The caller's own line, not the builder's.
    assert {record.filename for record in caught} == {__file__}


@pytest.mark.parametrize("build, parameter", CONSTRUCTORS[:4], ids=["datasets", "dataset", "from_dataframe",
                                                                   "from_split_dataframes"])
@pytest.mark.parametrize("given, message", [
    (["y"], "must be the name of one column, not the list ['y']: write {parameter}='y'."),
    (["y", "a"], "must be the name of one column (a dataset has one), not ['y', 'a']."),
])
def test_a_list_given_as_the_target_name_is_refused_naming_it(build, parameter, given, message):
    with pytest.raises(TypeError, match="^" + re.escape(f"{parameter} " + message.format(parameter=parameter))):
        build(_abY(20), **{parameter: given})


def test_a_target_given_apart_or_named_raises_no_warning():
    frame = _abY(20)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        SimpleDatasetBuilder.datasets(training_features=frame[["a", "b"]], training_target=frame["y"])
        SimpleDatasetBuilder.datasets(training_features=frame, label="y")


def test_frames_without_rows_say_what_to_build_from():
    with pytest.raises(DatasetError, match=re.escape(
            "No feature data provided. The training dataframe holds columns but no rows: build the dataset from "
            "frames that hold the data's rows.")):
        SimpleDatasetBuilder.datasets(training_features=_abY(0), label="y")


def test_integer_last_label_stays_the_target_name():
    df = pd.DataFrame({"a": [1.5, 2.5], 7: [0, 1]})
    builder = SimpleDatasetBuilder.from_split_dataframes(training=df)
    assert builder.target_name == 7 and builder.training_target.tolist() == [0, 1]
    assert builder.build().target.tolist() == [0, 1]


# ---------------------------------------------------------------- arrays


def test_arrays_become_frames_with_the_given_names():
    array = np.column_stack([np.arange(100), np.arange(100) * 2.0, np.arange(100) % 3, np.arange(100) % 2])
    builder = SimpleDatasetBuilder.from_nparray(array, ["a", "b", "c", "y"])
    assert (builder.target_name, builder.feature_names) == ("y", ["a", "b", "c"])
    assert isinstance(BiasDatasetBuilder.from_nparray(array, ["a", "b", "c", "y"], protected_feature="c").build().protected_name, str)
    with pytest.raises(DatasetError, match="number of columns in the provided array."):
        SimpleDatasetBuilder.from_nparray(array, ["a", "b", "c"])


@pytest.mark.parametrize(
    "widths, which",
    [((4, 4, 5), "testing"), ((5, 4, 5), "training"), ((4, 3, 4), "validation")],
)
def test_split_arrays_are_checked_in_order(widths, which):
    arrays = [np.zeros((3, width)) for width in widths]
    with pytest.raises(DatasetError, match=f"number of columns in the {which} array."):
        SimpleDatasetBuilder.from_split_nparrays(*arrays, ["a", "b", "c", "y"])


# ---------------------------------------------------------------- from configuration


def test_dataset_defaults_equal_from_dataframe_with_its_fractions(frame):
    via_dataset = SimpleDatasetBuilder.dataset(frame)
    direct = SimpleDatasetBuilder.from_dataframe(x=frame, train_valid_test_splits=(0.8, 0.2, 0.0), random_seed=2).build()
    assert via_dataset.features_training.index.tolist() == direct.features_training.index.tolist()
    assert via_dataset.overall_checksum == direct.overall_checksum


def test_separate_target_pairs_rows_by_position():
    features = pd.DataFrame({"a": range(10), "b": list("xy") * 5})
    target = pd.Series([0, 1] * 5, index=range(10, 20), name="y")
    dataset = SimpleDatasetBuilder.dataset(features, target, train_valid_test_splits=(0.5, 0.5, 0.0))
    assert dataset.number_of_samples == 10 and dataset.target_name == "y"
    split = SimpleDatasetBuilder.datasets(training_features=features, training_target=target)
    assert split.number_of_training_samples == 10


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: SimpleDatasetBuilder.dataset(f.assign(m=[1, "a"] * 5)), r"Columns \['m'\] of your dataframe contain mixed types.Please fix"),
        (lambda f: SimpleDatasetBuilder.dataset(f, pd.Series([1, "a"] * 5, name="y")), r"Columns \['y'\] contain mixed types.Please"),
        (lambda f: SimpleDatasetBuilder.datasets(training_target=pd.Series([1] * 10)), "No training features provided for training target."),
        (
            lambda f: SimpleDatasetBuilder.datasets(
                training_features=f, training_target=pd.Series([1, "a"] * 5, name="t"),
                testing_features=f.assign(m=[1, "a"] * 5),
            ),
            r"Columns \['m'\] of your testing dataframe",
        ),
        # The same column of text in the other parts, as long and laid out alike: each part is read for itself.
        (
            lambda f: SimpleDatasetBuilder.datasets(
                training_features=f.assign(m="a"), validation_features=f.assign(m=["a", None] * 5),
                testing_features=f.assign(m=["a", 1] * 5),
            ),
            r"Columns \['m'\] of your testing dataframe",
        ),
    ],
)
def test_configured_builders_refuse_mixed_types(call, message):
    features = pd.DataFrame({"a": range(10)})
    with pytest.raises(ValueError, match=message) as raised:
        call(features)
    assert not isinstance(raised.value, DatasetError)


def test_configuration_fills_only_what_the_caller_omits(frame, with_config):
    frame = frame.assign(y=[0, 1] * 100)
    with with_config({"dataset": {"label": "city", "train_valid_test_splits": [0.7, 0.3, 0.0]}}):
        configured = SimpleDatasetBuilder.dataset(frame)
        explicit_none = SimpleDatasetBuilder.dataset(frame, label=None)
        split = SimpleDatasetBuilder.datasets(validation_features=frame)
    assert configured.target_name == "city" and configured.number_of_validation_samples == 60
    assert explicit_none.target_name == "y"
    assert split.target_name == "city" and split.number_of_validation_samples == 200


# ---------------------------------------------------------------- column types, splits and held rows


def _typed_frame(rows, seed, colours=("red", "blue", "green")):
    """The column types users bring besides numbers and text, a protected column and a label."""
    rng = np.random.default_rng(seed)
    count = pd.array(rng.integers(0, 5, rows), dtype="Int64")
    count[0] = pd.NA
    return pd.DataFrame(
        {
            "colour": pd.Categorical(rng.choice(list(colours), rows), categories=list(colours)),
            "flag": rng.random(rows) < 0.5,
            "when": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 100, rows), unit="D"),
            "zoned": pd.date_range("2024-01-01", periods=rows, freq="h", tz="Europe/Paris"),
            "count": count,
            "x": rng.normal(size=rows),
            "sex": rng.choice(["m", "f"], rows),
            "y": rng.integers(0, 2, rows),
        }
    )


_TYPED = {"train": _typed_frame(60, 1), "valid": _typed_frame(20, 2), "test": _typed_frame(20, 3)}
_BIAS = dict(bias_params=BiasParams(protected="sex", privileged="m", unprivileged="f", positive_outcome_label=1,
                                    negative_outcome_label=0))


def _typed_targets_apart(builder, **frames):
    parts = {f"{part}_features": frame.drop(columns="y") for part, frame in frames.items()}
    parts.update({f"{part}_target": frame["y"] for part, frame in frames.items()})
    return builder.datasets(**parts, register_creation=False)


@pytest.mark.parametrize(
    "build",
    [
        lambda: SimpleDatasetBuilder.datasets(
            training_features=_TYPED["train"], validation_features=_TYPED["valid"], label="y", register_creation=False
        ),
        lambda: SimpleDatasetBuilder.datasets(training_features=_TYPED["train"], label="y", register_creation=False),
        lambda: SimpleDatasetBuilder.datasets(
            training_features=_TYPED["train"], validation_features=_TYPED["valid"], testing_features=_TYPED["test"],
            label="y", register_creation=False,
        ),
        lambda: _typed_targets_apart(SimpleDatasetBuilder, training=_TYPED["train"], validation=_TYPED["valid"]),
        lambda: SimpleDatasetBuilder.from_split_dataframes(None, _TYPED["valid"], None, target_feature="y").build(),
        lambda: SimpleDatasetBuilder.dataset(_TYPED["train"], label="y", register_creation=False),
        lambda: SimpleDatasetBuilder.from_dataframe(_TYPED["train"], target_feature="y").build(),
        lambda: BiasDatasetBuilder.datasets(
            training_features=_TYPED["train"], validation_features=_TYPED["valid"], label="y",
            register_creation=False, **_BIAS,
        ),
        lambda: BiasDatasetBuilder.dataset(_TYPED["train"], label="y", register_creation=False, **_BIAS),
    ],
    ids=["train+valid", "train", "all three", "targets apart", "valid only", "one frame", "from_dataframe",
         "bias train+valid", "bias one frame"],
)
def test_every_builder_path_keeps_the_column_types(build):
    dataset = build()
    expected = _TYPED["train"].dtypes
    for name in ("features_training", "features_validation", "features_testing", "all_features"):
        frame = getattr(dataset, name)
        assert {c: frame[c].dtype for c in frame.columns} == {c: expected[c] for c in frame.columns}, name
    assert dataset.target_training.dtype == expected["y"]


class _Note:
    """A value of the user's own type: neither text nor a number."""


def _object_frame(rows):
    # Enough rows that the columns are copied on threads.
    note = _Note()
    cells = np.array(["text", None, np.nan, note, "more"], dtype=object)
    return pd.DataFrame({
        "note": cells[np.arange(rows) % 5],
        "word": np.char.add("w", (np.arange(rows) % 7).astype(str)).astype(object),
        "x": np.arange(rows, dtype=float),
        "y": np.arange(rows) % 2,
    })


@pytest.mark.parametrize(
    "build, order",
    [
        (lambda f: SimpleDatasetBuilder.dataset(f, label="y", train_valid_test_splits=(0.6, 0.2, 0.2), random_seed=4,
                                                register_creation=False),
         lambda rows: np.concatenate(split_rows(rows, (0.6, 0.2, 0.2), 4))),
        (lambda f: SimpleDatasetBuilder.datasets(training_features=f.iloc[:15000], validation_features=f.iloc[15000:],
                                                 label="y", register_creation=False),
         lambda rows: np.arange(rows)),
    ],
    ids=["cut by permutation", "parts stacked"],
)
def test_object_columns_keep_each_cell_in_its_row(build, order):
    given = _object_frame(25000)
    dataset = build(given)
    positions = order(len(given))
    for column in ("note", "word"):
        held = dataset.all_features[column]
        assert held.dtype == object
        expected = given[column].to_numpy()[positions]
        # The very objects the caller gave, None and NaN included, each in its row.
        assert all(kept is cell for kept, cell in zip(held.tolist(), expected))
    np.testing.assert_array_equal(dataset.all_features["x"].to_numpy(), positions.astype(float))
    np.testing.assert_array_equal(dataset.all_features.index.to_numpy(), positions)
    # The joined frame pairs every row's features with its own label.
    joined = dataset.to_dataframe()
    np.testing.assert_array_equal(joined["y"].to_numpy(), joined["x"].to_numpy() % 2)
    first = int(np.flatnonzero(positions == 0)[0])
    given.loc[0, "note"] = "edited"
    given.loc[0, "x"] = -1.0
    assert dataset.all_features["note"].iloc[first] == "text" and dataset.all_features["x"].iloc[first] == 0.0


def test_parts_with_other_categories_stack_into_one_category_column():
    validation = _typed_frame(20, 2, colours=("purple", "red"))
    dataset = SimpleDatasetBuilder.datasets(
        training_features=_TYPED["train"], validation_features=validation, label="y", register_creation=False
    )
    colour = dataset.all_features["colour"]
    assert list(colour.dtype.categories) == ["red", "blue", "green", "purple"]
    assert colour.tolist() == _TYPED["train"]["colour"].tolist() + validation["colour"].tolist()
    assert dataset.features_validation["colour"].dtype == colour.dtype


@pytest.mark.parametrize("splits", [(0.6, 0.2, 0.2), (0.8, 0.2, 0.0), (0.7, 0.0, 0.3), (0.5, 0.0, 0.5),
                                    (1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.34, 0.33, 0.33)])
@pytest.mark.parametrize("rows, seed", [(7, 2), (101, 0), (1000, 17)])
def test_builder_split_chooses_the_rows_split_dataset_chooses(splits, rows, seed):
    from ovix_vantrel.core.datasets.builders.simple_dataset_builder import split_rows
    from ovix_vantrel.core.datasets.utils import split_dataset

    chosen = split_rows(rows, splits, seed)
    expected = split_dataset(list(range(rows)), splits, seed)
    assert [part.tolist() for part in chosen] == [list(part) for part in expected]


def test_dataset_holds_its_rows_once_and_keeps_them_when_the_caller_edits(frame):
    given = frame.copy()
    dataset = SimpleDatasetBuilder.dataset(given, label="income", train_valid_test_splits=(0.6, 0.2, 0.2),
                                           register_creation=False)
    split = SimpleDatasetBuilder.datasets(training_features=given.iloc[:150], validation_features=given.iloc[150:],
                                          label="income", register_creation=False)
    before = [(built.all_features.copy(), built.features_validation.copy(), built.target.copy()) for built in (dataset, split)]
    given.loc[:, "age"] = -1
    given.loc[given.index[0], "city"] = "edited"
    given.loc[:, "income"] = 0.0
    for built, (features, validation, target) in zip((dataset, split), before):
        pd.testing.assert_frame_equal(built.all_features, features)
        pd.testing.assert_frame_equal(built.features_validation, validation)
        pd.testing.assert_series_equal(built.target, target)
        # The parts are row ranges of the dataset's one frame, not copies of it.
        whole = built.all_features["age"].to_numpy()
        for part in (built.feature_training("age"), built.feature_validation("age"), built.feature_testing("age")):
            assert len(part) == 0 or np.shares_memory(part.to_numpy(), whole)


def _checksum_frame():
    rng = np.random.default_rng(5)
    return pd.DataFrame(
        {
            "count": rng.integers(-50, 50, 40),
            "price": np.round(rng.normal(10, 3, 40), 2),
            "city": rng.choice(np.array(["Nice", "Lyon", None], dtype=object), 40),
            "member": rng.random(40) < 0.3,
            "y": rng.integers(0, 2, 40),
        }
    )


# Checksums stored by earlier versions: a dataset of the same data must find them again.
@pytest.mark.parametrize(
    "build, checksums, overall",
    [
        (
            lambda f: SimpleDatasetBuilder.dataset(f, label="y", random_seed=3, register_creation=False),
            ("116443fd573c37c8798327555b4d06c7", "731936aa680582091ac3c12e38317e52", "0",
             "3e734d8773cc54a9f22779e705bcb711", "6863478cc472aaa08507e110b8176652", "0"),
            "2b540fbbf780b91c0b76437b5152a27c",
        ),
        (
            lambda f: SimpleDatasetBuilder.datasets(
                training_features=f.iloc[:30].drop(columns="member"),
                validation_features=f.iloc[30:].drop(columns="member"), label="y", register_creation=False,
            ),
            ("df5ab90ac8be49051029f9d5b6c24639", "b5dd95a6a18fbc127564721fb35355e0", "0",
             "b4dec916325a0da5d68ed8b226d1addb", "f1f7cbfe05e4f1a4a0a0824597026f88", "0"),
            "3c0ee3c5a28d0461fcbdc6ed27e9b97c",
        ),
        (
            lambda f: SimpleDatasetBuilder.dataset(f[["count", "price", "y"]], label="y", random_seed=3,
                                                   register_creation=False),
            ("3624fa054eaafe5a106ebe790b4087", "a38e179d8ee11f94d81b56e9d7300e95", "0",
             "3e734d8773cc54a9f22779e705bcb711", "6863478cc472aaa08507e110b8176652", "0"),
            "4a9ad1abcc6ec9dda95b20a00e0f6c7f",
        ),
    ],
    ids=["one frame, text and truth values", "split frames", "numbers only"],
)
def test_checksums_stay_those_stored_before(build, checksums, overall):
    dataset = build(_checksum_frame())
    keys = ("x_train", "x_valid", "x_test", "y_train", "y_valid", "y_test")
    assert dataset.get_dataset_checksum() == dict(zip(keys, checksums))
    assert dataset.overall_checksum == overall


@pytest.mark.parametrize("prediction", [None, "price"], ids=["no predictions", "predictions"])
def test_split_frames_are_checksummed_once_beside_the_build_as_the_dataset_would(monkeypatch, prediction):
    from ovix_vantrel.core.datasets.pandas import base_pandas_dataset

    given = _checksum_frame()
    parts = dict(training_features=given.iloc[:25], validation_features=given.iloc[25:], label="y",
                 prediction=prediction, register_creation=False)
    built = SimpleDatasetBuilder.datasets(**parts)
    direct = SimplePandasDataset(
        x_train=built.features_training.copy(), y_train=built.target_training.copy(),
        x_valid=built.features_validation.copy(), y_valid=built.target_validation.copy(),
        prediction_train=None if prediction is None else built.prediction_training.copy(),
        prediction_valid=None if prediction is None else built.prediction_validation.copy(),
        feature_names=list(built.feature_names), categorical_features=list(built.categorical_features),
        continuous_features=list(built.continuous_features), target_name="y", prediction_name=prediction,
    )
    assert built.get_dataset_checksum() == direct.get_dataset_checksum()
    assert built.overall_checksum == direct.overall_checksum
    computed = []
    real = base_pandas_dataset.part_checksums
    monkeypatch.setattr(base_pandas_dataset, "part_checksums",
                        lambda p: computed.append(threading.current_thread() is threading.main_thread()) or real(p))
    assert SimpleDatasetBuilder.datasets(**parts).get_dataset_checksum() == built.get_dataset_checksum()
    # Once, by the worker the builder started: the dataset took its result.
    assert computed == [False]


def _users_parts():
    """Split frames as users bring them: text with missing values, categories that differ from part to
    part, dates, truth values and a nullable integer column."""
    rng = np.random.default_rng(11)

    def part(rows, cities):
        return pd.DataFrame({
            "city": pd.Categorical(rng.choice(cities, rows)),
            "word": rng.choice(np.array(["a", "b\u00e9", None], dtype=object), rows),
            "when": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 400, rows), unit="D"),
            "member": rng.random(rows) < 0.4,
            "visits": pd.array(np.where(rng.random(rows) < 0.2, None, rng.integers(0, 9, rows)), dtype="Int64"),
            "price": np.where(rng.random(rows) < 0.1, np.nan, rng.normal(10, 3, rows)),
            "y": rng.integers(0, 2, rows),
        })

    return part(30, ["Nice", "Lyon"]), part(12, ["Lyon", "Pau"]), part(9, ["Pau", "Nice", "Metz"])


@pytest.mark.parametrize(
    "arrange",
    [
        lambda parts: parts,
        # The validation frame's columns in another order: its rows are copied before they are checksummed.
        lambda parts: (parts[0], parts[1][list(reversed(parts[1].columns))], parts[2]),
        # One column of another type in one part: stacked, it takes the parts' common type.
        lambda parts: (parts[0], parts[1].astype({"visits": "float64"}), parts[2]),
        lambda parts: (None, parts[1], parts[2]),
    ],
    ids=["same layout", "columns reordered", "types differ", "no training frame"],
)
def test_split_frames_checksum_as_the_dataset_holds_them(arrange):
    training, validation, testing = arrange(_users_parts())
    built = SimpleDatasetBuilder.datasets(training_features=training, validation_features=validation,
                                          testing_features=testing, label="y", register_creation=False)
    direct = SimplePandasDataset(
        x_train=built.features_training.copy(), y_train=built.target_training.copy(),
        x_valid=built.features_validation.copy(), y_valid=built.target_validation.copy(),
        x_test=built.features_testing.copy(), y_test=built.target_testing.copy(),
        feature_names=list(built.feature_names), categorical_features=list(built.categorical_features),
        continuous_features=list(built.continuous_features), target_name="y",
    )
    assert built.get_dataset_checksum() == direct.get_dataset_checksum()
    assert built.overall_checksum == direct.overall_checksum


@pytest.mark.parametrize("range_rows", [1, 7, 50])
def test_checksums_taken_in_row_ranges_are_those_of_whole_parts(monkeypatch, range_rows):
    from ovix_vantrel.core.datasets.pandas import _dataset_support

    training = pd.concat(_users_parts()[:2], ignore_index=True).assign(
        big=np.arange(42, dtype=np.uint64) * np.uint64(2**58))  # the last rows past the largest int64
    parts = [("x", training.drop(columns="y")), ("y", training["y"]), ("unsigned", training[["big"]]),
             ("empty", training.iloc[:0])]
    whole = _dataset_support.part_checksums(parts)
    monkeypatch.setattr(_dataset_support, "_RANGE_ROWS", range_rows)
    assert _dataset_support.part_checksums(parts) == whole


class _Unwritable:
    def __str__(self) -> str:
        raise ValueError("this cell has no text")

    __repr__ = __str__


@pytest.mark.parametrize("beside", [True, False], ids=["checksums beside the build", "checksums in the dataset"])
def test_a_checksum_error_is_raised_as_it_is_whichever_thread_met_it(monkeypatch, beside):
    from ovix_vantrel.core.datasets.builders import simple_dataset_builder

    if not beside:
        monkeypatch.setattr(simple_dataset_builder, "PendingChecksums", lambda parts: None)
    given = pd.DataFrame({"a": np.arange(40.0), "cell": np.array([_Unwritable()] * 40, dtype=object),
                          "y": np.arange(40) % 2})
    with pytest.raises(ValueError, match="^this cell has no text$"):
        SimpleDatasetBuilder.datasets(training_features=given, label="y", register_creation=False)


def _wide_frame(kind, target):
    """Numbers with every tenth column words held as ``kind``, and a label."""
    rng = np.random.default_rng(8)
    rows, words = 20_000, np.array(["clerk", "nurse", "cook", "driver"], dtype=object)
    data = {}
    for i in range(30):
        if i % 10 == 9:
            values = words[rng.integers(0, len(words), rows)]
            data[f"c{i}"] = pd.Categorical(values) if kind == "category" else values
        else:
            data[f"n{i}"] = rng.normal(0.0, 1.0 + i % 3, rows)
    data["y"] = rng.integers(0, 2, rows).astype(target)
    return pd.DataFrame(data)


@pytest.mark.parametrize("target", ["int64", "float64"])
@pytest.mark.parametrize("kind", ["category", "object"])
@pytest.mark.parametrize("split", [True, False], ids=["split frames", "one frame"])
def test_build_copies_the_frame_once_whatever_its_column_types(kind, target, split):
    import tracemalloc

    frame = _wide_frame(kind, target)
    size = frame.memory_usage(deep=False).sum()
    tracemalloc.start()
    try:
        if split:
            dataset = SimpleDatasetBuilder.datasets(training_features=frame.iloc[:15_000],
                                                    validation_features=frame.iloc[15_000:], label="y")
        else:
            dataset = SimpleDatasetBuilder.dataset(frame, label="y")
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # The dataset's own copy of the rows, and little beside it while it is built.
    assert peak < 1.5 * size
    # Every view of the data reads that one copy.
    for name in ("n1", "n2", "c9"):
        held = dataset.all_features[name]
        for joined, part in ((dataset._all_data, held), (dataset._all_training, dataset.feature_training(name))):
            assert joined[name].dtype == frame[name].dtype
            if kind == "object" or not name.startswith("c"):
                assert np.shares_memory(joined[name].to_numpy(), held.to_numpy())
                assert np.shares_memory(part.to_numpy(), held.to_numpy())
    held = pd.concat([dataset.all_features.reset_index(drop=True), dataset.target.reset_index(drop=True)], axis=1)
    pd.testing.assert_frame_equal(held.sort_values("n1", ignore_index=True), frame.sort_values("n1", ignore_index=True))
