"""The pandas dataset base: construction, accessors, conditions, statistics, profiles, histograms, checks."""

import gc
import tracemalloc
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

from ovix_vantrel.core.datasets import DatasetSegment
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.datasets.dataprofile import FeatureType, group_condition, group_condition_mask
from ovix_vantrel.core.datasets.pandas import SimplePandasDataset
from ovix_vantrel.core.datasets.pandas.base_pandas_dataset import query_eval


def build(**kwargs):
    return SimplePandasDataset(**kwargs)


TWO = pd.DataFrame({"a": [1, 2], "b": [3, 4]})


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"x_train": TWO}, "No feature names specified."),
        ({"feature_names": ["a", "b"], "categorical_features": ["z"]}, 'Categorical feature "z" not present in features.'),
        ({"feature_names": ["a", "b"], "id_features": ["z"]}, 'ID feature" z" not present in features.'),
        (
            {"feature_names": ["a", "b"], "categorical_features": ["a"], "continuous_features": ["a", "b"]},
            r"Features \['a'\] are both categorical and continuous.",
        ),
        ({"feature_names": ["a", "b"], "categorical_features": ["a"]}, r"Category of features \{'b'\}  are not specified."),
        (
            {"x_train": TWO, "feature_names": ["a"], "categorical_features": ["a"]},
            "Expecting 2 feature names but you provided 1.",
        ),
        (
            {"x_train": TWO, "x_valid": TWO[["a"]], "feature_names": ["a", "b"], "categorical_features": ["a", "b"]},
            "Expecting 2 features in validation data but you provided 1.",
        ),
        (
            {"x_train": TWO, "y_train": pd.Series([1, 2, 3]), "feature_names": ["a", "b"], "categorical_features": ["a", "b"]},
            "The training features have 2 rows but the training target has 3.",
        ),
        (
            {"x_test": TWO, "y_test": pd.Series([1, 2]), "prediction_test": pd.Series([1]), "prediction_name": "p",
             "feature_names": ["a", "b"], "categorical_features": ["a", "b"]},
            "The test predictions have 1 rows but the test data has 2.",
        ),
    ],
)
def test_construction_errors(kwargs, message):
    with pytest.raises(ValueError, match=message):
        build(**kwargs)


def test_construction_fills_missing_parts():
    dataset = build(feature_names=["a"], categorical_features=["a"], prediction_name="p")
    assert dataset.number_of_samples == 0 and dataset.target_training.dtype == np.int64
    assert list(dataset._all_data.columns) == ["a", "target", "p"]
    assert dataset.has_predictions and dataset.prediction_validation.name == "p"
    empty = build(feature_names=[])
    assert list(empty._all_data.columns) == ["target"]


def test_feature_roles_and_categorical_plus_date(simple):
    dataset = build(x_train=TWO, feature_names=["a", "b"], categorical_features=["a", "b"], date_features=["b"])
    assert dataset.categorical_features == ("a",) and dataset.date_feature_names == ("b",)
    assert simple.number_of_features == 4 and simple.feature_names == ("age", "city")
    assert simple.all_feature_names == ("age", "city", "cid", "day")
    assert list(simple.features.columns) == ["age", "city"]
    assert list(simple.id_features_validation.columns) == ["cid"]
    assert simple.data_backend is DataBackend.PANDAS
    assert simple.number_of_samples == 6 == len(simple.all_features)


def test_splits_are_renumbered_and_stacked(simple, parts):
    assert list(simple.target_validation.index) == [0, 1]
    assert list(simple.target.index) == list(range(6))
    assert simple.target.tolist() == pd.concat([p["label"] for p in parts]).tolist()
    assert simple.feature_validation("city").tolist() == ["Lyon", "Nice"]


def test_role_setter_moves_an_id_feature_into_the_plain_features(simple):
    simple.categorical_features = ["city", "cid", "label"]
    assert set(simple.categorical_features) == {"city", "cid"}
    assert simple.continuous_features == ("age",)
    assert not simple.is_id_feature("cid") and simple.number_of_id_features == 0
    assert simple.feature_names == ("age", "city", "cid")
    # The frames of the plain features follow the new roles.
    assert list(simple.features_training.columns) == ["age", "city", "cid"]
    assert simple.id_feature_names == ()


def test_role_setter_refuses_unknown_names_without_change(simple):
    with pytest.raises(ValueError, match=r"Feature\(s\) \{'nope'\} not in dataset features."):
        simple.continuous_features = ["age", "nope"]
    assert simple.categorical_features == ("city",) and simple.continuous_features == ("age",)
    simple.categorical_features = []
    assert set(simple.continuous_features) == {"age", "city"}


def test_get_eval_caches_per_segment(simple):
    condition = "`city` == 'Nice'"
    first = simple.get_eval(DatasetSegment.ALL, condition)
    assert simple.get_eval(DatasetSegment.ALL, condition) is first
    assert first.tolist() == [True, False, True, False, True, False]
    assert simple.get_eval(DatasetSegment.VALIDATION, condition).tolist() == [False, True]
    for i in range(33):
        simple.get_eval(DatasetSegment.ALL, f"`age` > {i}")
    assert simple.get_eval(DatasetSegment.ALL, condition) is not first
    assert simple.get_eval(DatasetSegment.ALL, "`label` == 1").sum() == 3
    with pytest.raises(ValueError, match='Unknown column "label"'):
        simple.get_eval(DatasetSegment.TRAINING, "`label` == 1")


def test_feature_reads_under_a_condition(simple):
    assert simple.feature("city", "`age` >= 45").tolist() == ["O'Hara", "Lyon", "Lyon"]
    assert list(simple.feature("city", "`age` >= 45").index) == [1, 3, 5]
    assert simple.feature_testing("age", "`city` == 'Lyon'").tolist() == [61]
    assert simple.feature("cid").tolist()[:3] == [1, 2, 3]
    with pytest.raises(ValueError, match="Unknown feature label"):
        simple.feature("label")
    assert simple.feature_validation("age", "") is simple.feature_validation("age", "")


def test_segment_data_and_counts(simple):
    target = simple.get_segment_data("label", DatasetSegment.TRAINING, "`city` == 'Nice'")
    assert target.tolist() == [0, 0] and list(target.index) == [0, 2]
    assert simple.get_segment_data("label", DatasetSegment.TRAINING) is simple.target_training
    assert simple.filter_count("", DatasetSegment.VALIDATION) == 2
    assert simple.filter_count("`city` == 'Nice'") == sum(
        simple.filter_count("`city` == 'Nice'", segment)
        for segment in (DatasetSegment.TRAINING, DatasetSegment.VALIDATION, DatasetSegment.TESTING)
    )
    assert simple.filter_count("`age` > 1000") == 0


def test_statistics(simple):
    assert simple.get_feature_categories("city") == ("Lyon", "Nice", "O'Hara")
    assert simple.get_feature_categories("nope") == ()
    assert simple.get_feature_categories("label", DatasetSegment.VALIDATION) == (0, 1)
    assert not simple.all_identical("city", mask="`age` > 1000")
    assert simple.all_identical("city", DatasetSegment.TRAINING, "`age` < 40")
    with pytest.raises(ValueError, match="Unknown feature nope"):
        simple.all_identical("nope")
    assert simple.median("age") == 45.5 and simple.mean("age") == pytest.approx(41.3)
    assert simple.quantiles("age", [0.5, 0.25]) == [45.5, 30.0]
    assert simple.feature_min("city") == "Lyon" and simple.feature_max("age") == 61
    assert np.isnan(simple.median("age", mask="`age` > 1000"))


def test_combined_std_is_the_population_std(simple):
    low = build(x_train=pd.DataFrame({"v": [1.0, 3.0]}), feature_names=["v"], continuous_features=["v"])
    high = build(x_train=pd.DataFrame({"v": [5.0, 7.0]}), feature_names=["v"], continuous_features=["v"])
    assert low.feature_combined_std(high, "v") == pytest.approx(np.sqrt(5))

    class Spark:
        data_backend = DataBackend.SPARK

    with pytest.raises(ValueError, match="Incompatible dataset backends"):
        low.feature_combined_std(Spark(), "missing")


def test_metric_params_select_validation_rows(simple):
    data, predictions, target, protected = simple.get_metric_calculation_params("`city` == 'Nice'")
    assert list(data.columns) == ["age", "city"] and data["age"].tolist() == [20]
    assert predictions is None and protected is None
    assert target.tolist() == [0] and list(target.index) == [0]


def test_profiles_type_columns_by_role(simple):
    profile = simple.generate_data_profile()
    assert profile.name == "people" and profile.hash == simple.overall_checksum
    by_name = {p.feature: p for p in profile.feature_profiles}
    assert [p.feature for p in profile.feature_profiles] == ["age", "city", "cid", "day", "label"]
    assert by_name["age"].type is FeatureType.Continuous and by_name["age"].distinct_values == 6
    assert (by_name["age"].minimum, by_name["age"].maximum, by_name["age"].missing_values) == (20, 61, 1)
    assert by_name["city"].distinct_values == 3 and np.isnan(by_name["city"].minimum)
    assert by_name["cid"].type is FeatureType.ID and by_name["cid"].missing_values_percentage == pytest.approx(1 / 6)
    assert by_name["day"].type is FeatureType.Date and by_name["day"].minimum == 1577836800 * 10**9
    assert by_name["label"].type is FeatureType.Categorical


def test_grouped_profiles_keep_the_missing_group(simple):
    profile = simple.generate_data_profile(group_by="cid")
    conditions = list(dict.fromkeys(p.condition for p in profile.feature_profiles))
    assert conditions == ['"cid" = 1.0', '"cid" = 2.0', '"cid" = 3.0', '"cid" = 4.0', '"cid" = nan', '"cid" = 6.0']
    missing_group = [p for p in profile.feature_profiles if p.condition == '"cid" = nan']
    assert {p.feature: p.missing_values for p in missing_group}["cid"] == 1
    assert {p.feature: p.minimum for p in missing_group}["age"] == 20
    by_city = simple.generate_data_profile(group_by="city")
    assert by_city.feature_profiles[0].condition == '"city" = "Nice"'


GROUPED = pd.DataFrame({
    "text": ['say "hi"', "two words", 'a" = "b', None, "it's", np.nan, "nan", 'say "hi"'],
    "number": [1.5, np.nan, 2.0, 1.5, np.inf, -3e-05, 1e300, 0.1],
    "integer": [3, 3, -1, 7, 7, 0, 2**63 - 1, -(2**63)],
    "flag": [True, False, True, True, False, False, True, False],
    "day": pd.to_datetime(["2020-01-01", None, "2020-01-01 06:30", "2021-02-03", None, "2020-01-01", "2022-01-01",
                           "2021-02-03"], format="ISO8601"),
    "nullable": pd.array([1, None, 2, 2, 1, None, 3, 3], dtype="Int64"),
    "category": pd.Categorical(["x y", None, "x y", "z", "z", "x y", None, 'q"']),
    "mixed": ["3", 3, 3.5, None, True, "3", "True", 3],
})


@pytest.mark.parametrize("column", list(GROUPED.columns))
def test_a_group_condition_selects_the_rows_of_its_group(column):
    key = GROUPED[column]
    features = [*GROUPED.columns, "hole"]
    dataset = SimplePandasDataset(
        x_train=GROUPED.assign(hole=np.nan), y_train=pd.Series(0, index=GROUPED.index), feature_names=features,
        categorical_features=features, target_name="label",
    )
    profile = dataset.generate_data_profile(group_by=column)
    conditions = list(dict.fromkeys(record.condition for record in profile.feature_profiles))
    assert conditions == [group_condition(column, value) for value in key.unique()]
    for value, condition in zip(key.unique(), conditions):
        expected = key.isnull() if pd.isnull(value) else (key == value).fillna(False)
        assert group_condition_mask(GROUPED, condition).tolist() == expected.tolist(), condition
        # The profile summarised the same rows: every one of them is missing in the empty column.
        [hole] = [r for r in profile.feature_profiles if r.condition == condition and r.feature == "hole"]
        assert hole.missing_values == expected.sum(), condition


@pytest.mark.parametrize("column", [0, 2])
def test_a_group_condition_selects_its_rows_in_a_frame_of_whole_number_labels(column):
    # pd.DataFrame(X) of an array labels its columns 0, 1, 2, ...
    frame = pd.DataFrame([[1.0, "a", 3], [2.0, "b", 3], [1.0, "a", 4], [np.nan, "c", 4]])
    dataset = SimplePandasDataset(x_train=frame, y_train=pd.Series(0, index=frame.index, name="label"),
                                  feature_names=[0, 1, 2], continuous_features=[0],
                                  categorical_features=[1, 2], target_name="label")
    profile = dataset.generate_data_profile(group_by=column)
    key = frame[column]
    conditions = list(dict.fromkeys(record.condition for record in profile.feature_profiles))
    for value, condition in zip(key.unique(), conditions):
        expected = key.isnull() if pd.isnull(value) else key == value
        assert group_condition_mask(frame, condition).tolist() == expected.tolist(), condition


@pytest.mark.parametrize("condition, message", [
    ('"missing" = "a"', "names no column"),
    ('"3" = 1', "more than one column"),
    ('"g" = "x" = "y"', "more than one column"),
])
def test_a_group_condition_names_exactly_one_column(condition, message):
    frame = pd.DataFrame({"g": ['x" = "y', "x"], 'g" = "x': ["y", "z"], 3: [1, 2], "3": [1, 1]})
    with pytest.raises(ValueError, match=message):
        group_condition_mask(frame, condition)


@pytest.mark.parametrize(
    ("values", "labels", "counts"),
    [
        ([1, 2, 2, 3], ["1", "2", "3"], [1, 2, 1]),
        ([0, 1, 10], ["2", "5", "8"], [2, 0, 1]),
        ([5, 5, 5], ["5"], [3]),
        (["b", "a", "b", None], ["b", "a"], [2, 1]),
        ([1.0, 2.0, np.nan], ["1", "2"], [1, 1]),
        ([np.nan, np.nan], [], []),
        ([1.0, np.inf, 2.0], ["1", "2"], [1, 1]),
        ([3.0, -np.inf, 3.0, 4.0], ["3", "4"], [2, 1]),
        (pd.array([1, None, 2, 2], dtype="Int64"), ["1", "2"], [1, 2]),
        ([True, False, True], ["0", "1"], [1, 2]),
        (pd.Categorical(["b", "a", "b"]), ["a", "b"], [1, 2]),
        # Whole numbers for longer than any leading slice, then one fraction: equal-width bins.
        ([1.0] * 1100 + [1.5], ["1.0", "1.03", "1.07", "1.1", "1.13", "1.17", "1.2", "1.23", "1.27", "1.3", "1.33",
                              "1.37", "1.4", "1.43", "1.47"], [1100] + [0] * 13 + [1]),
    ],
)
def test_histogram(values, labels, counts):
    dataset = build(x_train=pd.DataFrame({"v": values}), feature_names=["v"], categorical_features=["v"])
    assert dataset.histogram("v") == [labels, counts]


@pytest.mark.parametrize("values", [
    [-1.7976931348623157e308, 1.7976931348623157e308, 0.0, 1.0e308],
    [5e-324 * step for step in (-3, -1, 0, 2, 3, 0.5)],
    [1.7976931348623157e308, 1.7976931348623157e308, 1e308, 1.5e308],
], ids=["as wide as the doubles", "subnormal steps", "up to the largest double"])
def test_histogram_of_a_range_that_cut_cannot_label_counts_every_value(values):
    dataset = build(x_train=pd.DataFrame({"v": values}), feature_names=["v"], continuous_features=["v"])
    labels, counts = dataset.histogram("v")
    assert len(labels) == len(counts) and sum(counts) == len(values)


def test_dataset_holds_one_copy_of_its_data_and_none_of_the_callers():
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4, 5, 6]})
    target = pd.Series([0, 1, 0], name="target")
    dataset = build(x_train=frame, y_train=target, feature_names=["a", "b"], continuous_features=["a", "b"])
    frame.loc[0, "a"] = 99.0  # the caller's frame changes later; the dataset keeps what it was given
    assert dataset.feature("a").tolist() == [1.0, 2.0, 3.0] and dataset.to_dataframe()["a"].tolist() == [1, 2, 3]
    # The whole-data views read the dataset's one copy.
    for column in ("a", "b"):
        held = dataset.feature_training(column).to_numpy()
        assert np.shares_memory(dataset.feature(column).to_numpy(), held)
        assert np.shares_memory(dataset._all_data[column].to_numpy(), held)



@pytest.mark.parametrize(
    ("target", "shared"),
    [
        (pd.Series([0, 1, 0], name="target"), True),
        (pd.Series([0.5, 1.5, 0.0], name="target"), False),  # would merge with the float feature's block
        (pd.Series(["n", "y", "n"], name="target", dtype="category"), None),
        (pd.Series([0, 1, 0], name="target", index=[5, 6, 7]), True),
    ],
)
def test_joined_data_reads_the_target_the_dataset_holds(target, shared):
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": ["u", "v", "w"]}, index=[7, 8, 9])
    dataset = build(x_train=frame, y_train=target, feature_names=["a", "b"], categorical_features=["b"],
                    continuous_features=["a"])
    for joined in (dataset._all_data, dataset._all_training):
        assert joined.columns.tolist() == ["a", "b", "target"] and joined.index.equals(pd.RangeIndex(3))
        assert joined["target"].tolist() == target.tolist() and joined["target"].dtype == target.dtype
        assert joined["a"].tolist() == [1.0, 2.0, 3.0]
        if shared is not None:
            assert np.shares_memory(joined["target"].to_numpy(), dataset.target_training.to_numpy()) == shared


@pytest.mark.parametrize("rows", [30, 60_000])
def test_joined_views_on_threads_leave_the_callers_warning_filters_as_they_were(rows):
    frame = pd.DataFrame({"a": np.arange(rows, dtype=float), "b": np.arange(rows) % 3, "y": np.arange(rows) % 2})
    before = list(warnings.filters)
    dataset = SimpleDatasetBuilder.datasets(training_features=frame, label="y")
    assert warnings.filters == before
    for joined in (dataset._all_data, dataset._all_training):
        assert joined.columns.tolist() == ["a", "b", "y"] and joined["y"].tolist() == frame["y"].tolist()


def test_histogram_keeps_nothing_as_long_as_the_data():
    frame = pd.DataFrame({"v": np.arange(200_000) % 7, "y": np.arange(200_000) % 2})
    dataset = SimpleDatasetBuilder.datasets(training_features=frame, label="y", cont_col=["v"])
    tracemalloc.start()
    try:
        assert dataset.histogram("v")[1] == [28572] * 3 + [28571] * 4
        gc.collect()
        kept, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert kept < 200_000


_RNG = np.random.default_rng(11)
_SPREAD = _RNG.normal(5.0, 3.0, 30_000)
_SPREAD[::7] = np.nan


@pytest.mark.parametrize(
    ("mine", "theirs", "mask"),
    [
        (_SPREAD[:12_000], _SPREAD[12_000:] * 2.0, ""),
        (_SPREAD[:12_000], _SPREAD[12_000:], "`v` > 4.0"),
        (np.arange(9_000, dtype=np.int64), np.arange(20_000, dtype=np.int64) * 3, ""),
        (np.arange(9_000, dtype=np.int64), _SPREAD, ""),
        (pd.array([1, None, 4], dtype="Int64"), pd.array([2, 2], dtype="Int64"), ""),
        (np.arange(9_000, dtype=np.int32), np.arange(20_000, dtype=np.uint8), ""),
        (np.arange(9_000, dtype=np.int16) - 4_000, _SPREAD, ""),
        (np.arange(9_000, dtype=np.uint64) * 2**50, np.arange(300, dtype=np.int64), ""),
        (_SPREAD[:12_000].astype(np.float32), np.arange(20_000, dtype=np.int32), ""),
        (np.full(3, np.nan), np.full(2, np.nan), ""),
    ],
)
def test_combined_std_is_that_of_the_joined_columns(mine, theirs, mask):
    def dataset(values):
        return build(x_train=pd.DataFrame({"v": values}), feature_names=["v"], continuous_features=["v"])

    first, second = dataset(mine), dataset(theirs)
    expected = np.std(pd.concat([first.get_segment_data("v", mask=mask), second.get_segment_data("v", mask=mask)]))
    result = first.feature_combined_std(second, "v", mask=mask)
    assert result == expected or (np.isnan(result) and np.isnan(expected))


def test_histogram_of_many_values_uses_equal_width_bins():
    values = np.arange(101) * 1.0
    dataset = build(x_train=pd.DataFrame({"v": values}), feature_names=["v"], continuous_features=["v"])
    labels, counts = dataset.histogram("v")
    reference = pd.Series(values).value_counts(bins=15, sort=False)
    assert counts == reference.tolist() and labels[1] == str(round(reference.index[1].left, 2))
    assert dataset.histogram("v", bins=4)[1] == [26, 25, 25, 25]
    with pytest.raises(ValueError, match="No feature, protected feature, prediction or target x in dataset."):
        dataset.histogram("x")


@pytest.mark.parametrize("values", [
    [-7.5, -7.5], [3.25], [1.0, 1.0 + 1e-9, 1.0 + 3e-10], [-1e300, 0.5, 1e300], [1e-300, 2e-300, 1.5e-300],
    [0.001, 0.002], [12345.678, 12399.1, 12350.0], [-5.5, 0.0, -0.0], [-0.0, 0.37], [99.99, 100.01],
    [-1e-12, 1e-12, 0.0],
])
@pytest.mark.parametrize("bins", [1, 3, 15])
def test_equal_width_bins_and_labels_are_those_of_pandas_cut(values, bins):
    dataset = build(x_train=pd.DataFrame({"v": values}), feature_names=["v"], continuous_features=["v"])
    reference = pd.Series(values).value_counts(bins=bins, sort=False)
    assert dataset.histogram("v", bins=bins) == [[str(round(i.left, 2)) for i in reference.index], reference.tolist()]


@settings(max_examples=300, deadline=None)
@given(
    # Beyond these magnitudes the labels' rounding overflows and the frame library fails in ways of its own.
    values=st.lists(st.floats(allow_nan=False, allow_infinity=False).filter(lambda v: v == 0 or 1e-300 < abs(v) < 1e300),
                    min_size=1, max_size=6),
    bins=st.integers(1, 20),
)
def test_equal_width_bins_and_labels_are_those_of_pandas_cut_on_generated_ranges(values, bins):
    assume(not all(float(v).is_integer() for v in values))  # whole numbers may get a bin each
    dataset = build(x_train=pd.DataFrame({"v": values}), feature_names=["v"], continuous_features=["v"])
    try:
        reference = pd.Series(values).value_counts(bins=bins, sort=False)
    except ValueError as refused:  # a range too narrow for distinct edges
        with pytest.raises(ValueError, match=str(refused)[:20]):
            dataset.histogram("v", bins=bins)
        return
    assert dataset.histogram("v", bins=bins) == [[str(round(i.left, 2)) for i in reference.index], reference.tolist()]


def test_ordering_violations(simple):
    rows = list(simple.check_column_ordering_violations("label", "age", ids=()))
    assert [label for label, _ in rows] == [0, 1, 3, 4, 5]
    assert list(rows[0][1].index) == ["order_violation_id", "age", "label"]
    assert rows[2][1]["order_violation_id"] == 3
    named = list(simple.check_column_ordering_violations("label", "age"))
    assert [row["order_violation_id"] for _, row in named] == ["cid=1.0", "cid=2.0", "cid=4.0", "cid=nan", "cid=6.0"]
    with pytest.raises(ValueError, match="Feature or target nope does not exist."):
        simple.check_column_ordering_violations("nope", "age")
    with pytest.raises(ValueError, match="age is not a valid id feature."):
        simple.check_column_ordering_violations("label", "age", ids=("age",))


def test_ordering_check_takes_odd_column_names_as_data():
    frame = pd.DataFrame({"start` > 0 or `x": [3, 1], "end": [2, 2]})
    dataset = build(x_train=frame, feature_names=list(frame.columns), continuous_features=list(frame.columns))
    rows = list(dataset.check_column_ordering_violations("end", "start` > 0 or `x"))
    assert [label for label, _ in rows] == [0]


def test_duplicate_rows(simple):
    frame = pd.DataFrame({"a": [1, 1, 1, 2, np.nan, np.nan], "b": ["x", "x", "x", "x", "y", "y"]})
    dataset = build(x_train=frame, y_train=pd.Series([0, 1, 2, 3, 4, 5], name="target"), feature_names=["a", "b"],
                    categorical_features=["a", "b"])
    rows = list(dataset.check_duplicate_row_violations())
    # Rows whose compared values are missing in the same places are duplicates as well.
    assert [label for label, _ in rows] == [0, 1, 2, 3, 4]
    assert [row["duplicate_record_id"] for _, row in rows] == [0, 1, 2, 3, 4]
    assert [row["target"] for _, row in rows] == [0, 1, 2, 4, 5]
    assert "duplicate_count" not in rows[0][1].index
    assert len(list(dataset.check_duplicate_row_violations(("b", "b")))) == 6
    assert list(simple.check_duplicate_row_violations()) == []


def test_missing_ids(simple):
    rows = list(simple.check_missing_ids("cid"))
    assert [label for label, _ in rows] == [4]
    assert rows[0][1]["missing_record_id"] == 4 and "label" not in rows[0][1].index


def test_query_eval_reads_single_quotes():
    frame = pd.DataFrame({"a": [1.0, 2.5, 3.0], "s": ["x", "it's", "x"]})
    np.testing.assert_array_equal(query_eval(frame, "`s` == 'it\\'s' and not `a` > 2.5"), [False, True, False])


def test_wide_training_frames_keep_their_first_100000_features(capsys):
    names = [f"c{i}" for i in range(100_001)]
    frame = pd.DataFrame(np.zeros((1, len(names))), columns=names)
    dataset = build(x_train=frame, feature_names=names, continuous_features=names[::-1])
    out = capsys.readouterr().out.splitlines()
    assert out == [
        "The training dataset has 100001 features",
        "The training dataset has more than 100000 features. We included only the first 100000 features in the dataset",
    ]
    assert dataset.number_of_features == 100_000 and "c100000" not in dataset.continuous_features
    assert list(dataset.continuous_features) == sorted(names[:100_000])


@pytest.mark.parametrize("roles, shared_values", [
    (dict(continuous_features=["k", "a", "when"]), True),
    (dict(continuous_features=["a", "when"], id_features=["k"]), False),
    (dict(continuous_features=["k", "a"], date_features=["when"]), False),
])
def test_shared_validation_features_are_the_validation_features_without_a_copy(roles, shared_values):
    valid = pd.DataFrame({"k": [7.0, 8.0, 9.0], "a": [0.5, np.nan, 2.5], "t": ["x", "y", None],
                          "when": pd.to_datetime(["2021-01-01", "2021-01-02", None])})
    dataset = build(x_train=valid.iloc[:1], x_valid=valid, feature_names=list(valid.columns), target_name="y",
                    y_train=pd.Series([0], name="y"), y_valid=pd.Series([0, 1, 0], name="y"),
                    categorical_features=["t"], **{"id_features": [], "date_features": [], **roles})
    shared = dataset.shared_features_validation()
    pd.testing.assert_frame_equal(shared, dataset.features_validation)
    # The values are the dataset's own where every column is a feature; a frame that leaves a column out
    # is a copy, as the validation features are.
    assert np.shares_memory(shared["a"].to_numpy(), dataset.shared_features_validation()["a"].to_numpy()) is shared_values
