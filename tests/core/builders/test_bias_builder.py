import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder
from ovix_vantrel.core.datasets.builders.simple_dataset_builder import DatasetError
from ovix_vantrel.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset

PER_SPLIT = ("protected_training_data", "protected_validation_data", "protected_testing_data")
INVENTED = r"protected_feature\d{4}"


@pytest.fixture
def people():
    rng = np.random.RandomState(1)
    return pd.DataFrame(
        {
            "age": rng.randint(18, 90, 100),
            "group": rng.choice(["f", "m"], 100),
            "score": rng.normal(size=100),
            "label": rng.randint(0, 2, 100),
        }
    )


def _split_frames(people):
    return people.iloc[:60].copy(), people.iloc[60:80].copy(), people.iloc[80:].copy()


def test_new_and_reset_builder_have_no_protected_data_of_their_own():
    builder = BiasDatasetBuilder()
    assert builder.protected_data.dtype == np.int64 and len(builder.protected_data) == 0
    assert (builder.protected_name, builder.retain_protected_feature) == (None, False)
    assert not any(hasattr(builder, name) for name in PER_SPLIT)
    filled = (
        builder.add_protected_name("g")
        .set_retain_protected_feature(True)
        .add_protected_data(pd.Series([1]))
        .add_protected_training_data(pd.Series([1]))
        .add_protected_validation_data(pd.Series([1]))
        .add_protected_testing_data(pd.Series([1]))
    )
    assert filled is builder
    builder.reset()
    assert (builder.protected_name, builder.retain_protected_feature, len(builder.protected_data)) == (None, False, 0)
    # The previous data's protected parts must not ride along into the next build.
    assert not any(hasattr(builder, name) for name in PER_SPLIT)


def test_protected_setters_keep_or_copy_the_series():
    whole, training, validation, testing = (pd.Series([0, 1]) for _ in range(4))
    builder = (
        BiasDatasetBuilder()
        .add_protected_data(whole)
        .add_protected_training_data(training)
        .add_protected_validation_data(validation)
        .add_protected_testing_data(testing)
    )
    for series in (whole, training, validation, testing):
        series[0] = 9
    assert builder.protected_data[0] == 9 and builder.protected_training_data[0] == 9
    assert builder.protected_validation_data[0] == 0 and builder.protected_testing_data[0] == 0


def _whole_frame_bias_builder(rows=20):
    return (
        BiasDatasetBuilder()
        .add_feature_names(["a"])
        .add_feature_data(pd.DataFrame({"a": range(rows)}))
        .add_target_data(pd.Series([0, 1] * (rows // 2)))
        .add_protected_data(pd.Series([1, 0] * (rows // 2), index=range(100, 100 + rows)))
        .add_protected_name("g")
        .add_target_name("y")
        .add_categorical_features([])
        .add_train_test_valid_splits((0.5, 0.5, 0.0), 4)
    )


def test_build_cuts_protected_values_by_position_and_passes_every_flag():
    builder = (
        _whole_frame_bias_builder()
        .add_prediction_name("p")
        .add_prediction_data(pd.Series([0.5] * 20))
        .set_continuous_prediction()
    )
    builder.set_retain_protected_feature(True)
    dataset = builder.build()
    assert isinstance(dataset, BiasPandasDataset) and dataset.protected_name == "g"
    expected = [1 - a % 2 for a in dataset.features_training["a"]]
    assert dataset.protected_training.tolist() == expected
    assert dataset.prediction_categorical is False
    assert dataset.feature_names == ("a",)


def test_protected_values_of_another_length_are_refused():
    builder = _whole_frame_bias_builder().add_protected_data(pd.Series([0, 1]))
    with pytest.raises(DatasetError, match="The protected data has 2 rows but the features have 20 rows."):
        builder.build()
    with pytest.raises(DatasetError, match="protected data has 0 rows"):
        _whole_frame_bias_builder().add_protected_data(pd.Series(dtype="int64")).build()


def test_explicit_parts_need_every_protected_part():
    builder = (
        BiasDatasetBuilder()
        .add_feature_names(["a"])
        .add_feature_training_data(pd.DataFrame({"a": [1, 2]}))
        .add_target_training_data(pd.Series([0, 1]))
        .add_protected_training_data(pd.Series([0, 1]))
    )
    with pytest.raises(AttributeError, match="protected_validation_data"):
        builder.build()


# ---------------------------------------------------------------- one frame


def test_invented_protected_column_is_reproducible_and_never_the_target(people):
    original = people.copy()
    first = BiasDatasetBuilder.from_dataframe(people, retain_protected_feature=True)
    second = BiasDatasetBuilder.from_dataframe(people.copy(), retain_protected_feature=True)
    assert pd.Series(first.protected_name).str.fullmatch(INVENTED).all()
    assert first.protected_name == second.protected_name
    assert first.protected_data.tolist() == second.protected_data.tolist()
    assert set(first.protected_data) <= {0, 1}
    assert first.target_name == "label"
    assert first.protected_name in first.feature_names
    pd.testing.assert_frame_equal(people, original)


@pytest.mark.parametrize("retain", [False, True])
def test_named_protected_column_and_its_feature_role(people, retain):
    categorical = ["group"]
    builder = BiasDatasetBuilder.from_dataframe(
        people, protected_feature="group", cat_features=categorical, retain_protected_feature=retain
    )
    assert builder.protected_data.tolist() == people["group"].tolist()
    assert ("group" in builder.feature_names) is retain
    assert ("group" in builder.categorical_features) is retain
    assert categorical == ["group"]
    assert builder.build().protected_name == "group"


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"protected_feature": "race"}, DatasetError, "Protected feature race not present in dataframe."),
        ({"protected_feature": "group", "id_features": ["group"]}, DatasetError, r"The features \{'group'\}"),
        ({"random_seed": -1}, ValueError, "Seed must be"),
    ],
)
def test_one_frame_refusals(people, kwargs, error, message):
    with pytest.raises(error, match=message):
        BiasDatasetBuilder.from_dataframe(people, **kwargs)


# ---------------------------------------------------------------- split frames


def test_split_frames_get_protected_values_per_part_without_touching_the_caller(people):
    training, validation, testing = _split_frames(people)
    originals = [frame.copy() for frame in (training, validation, testing)]
    builder = BiasDatasetBuilder.from_split_dataframes(training, validation, testing, retain_protected_feature=True)
    for frame, original in zip((training, validation, testing), originals):
        pd.testing.assert_frame_equal(frame, original)
    assert builder.target_name == "label"
    assert [len(builder.protected_training_data), len(builder.protected_validation_data)] == [60, 20]
    assert builder.protected_name in builder.feature_names


def test_split_protected_values_keep_their_labels_and_turn_numeric(people):
    training = people.iloc[:3].assign(g=["0", "1", "1"]).set_axis([10, 11, 12])
    builder = BiasDatasetBuilder.from_split_dataframes(training=training, protected_feature="g")
    assert builder.training_data.index.tolist() == [0, 1, 2]
    assert builder.protected_training_data.index.tolist() == [10, 11, 12]
    assert builder.protected_training_data.tolist() == [0, 1, 1]
    assert builder.protected_validation_data.dtype == np.int64 and len(builder.protected_validation_data) == 0
    words = BiasDatasetBuilder.from_split_dataframes(training=people.iloc[:4], protected_feature="group")
    assert words.protected_training_data.dtype == object


def test_split_protected_column_missing_from_a_part(people):
    training, validation, testing = _split_frames(people)
    with pytest.raises(DatasetError, match="^Protected feature group not present in testing dataframe.$"):
        BiasDatasetBuilder.from_split_dataframes(training, validation, testing.drop(columns="group"), protected_feature="group")


def test_split_arrays_build_a_bias_dataset(people):
    training, validation, testing = (f[["age", "score", "label"]].to_numpy() for f in _split_frames(people))
    builder = BiasDatasetBuilder.from_split_nparrays(training, validation, testing, ["age", "score", "label"], protected_feature="age")
    dataset = builder.build()
    assert dataset.protected_name == "age" and "age" not in dataset.feature_names


# ---------------------------------------------------------------- bias parameters and configuration


def _spark_bias_builder():
    pytest.importorskip("pyspark")
    from ovix_vantrel.spark.datasets import BiasSparkDatasetBuilder

    return BiasSparkDatasetBuilder


@pytest.mark.parametrize("bias_builder", [lambda: BiasDatasetBuilder, _spark_bias_builder], ids=["pandas", "spark"])
def test_bias_params_from_arguments_record_and_configuration(with_config, bias_builder):
    builder = bias_builder()
    record = BiasParams("g", "f", "m", 1, 0)
    assert builder.bias_params() == BiasParams(None, None, None, None, None)
    assert builder.bias_params(record, protected="other") is record
    configured = {"protected": "group", "privileged": "f", "unprivileged": "m",
                  "positive_outcome_label": 1, "negative_outcome_label": 0}
    with with_config({"dataset": {"bias_params": configured}}):
        assert builder.bias_params() == BiasParams(**configured)
        # An argument the caller gives wins over the configured record, by name or by position.
        assert builder.bias_params(protected="age") == BiasParams(**{**configured, "protected": "age"})
        assert builder.bias_params(None, "age", "x") == BiasParams("age", "x", None, None, None)


def test_dataset_with_bias_params_from_argument_or_configuration(people, with_config):
    params = {"protected": "group", "privileged": "f", "unprivileged": "m",
              "positive_outcome_label": 1, "negative_outcome_label": 0}
    explicit = BiasDatasetBuilder.dataset(people, bias_params=BiasParams(**params))
    kept = BiasDatasetBuilder.dataset(people, bias_params=BiasParams(**params), remove_protected_from_features=False)
    with with_config({"dataset": {"bias_params": params}}):
        configured = BiasDatasetBuilder.dataset(people)
        invented = BiasDatasetBuilder.dataset(people, bias_params=None)
    assert explicit.protected_name == configured.protected_name == "group"
    assert "group" not in explicit.feature_names and "group" in kept.feature_names
    assert explicit.overall_checksum == configured.overall_checksum
    assert pd.Series(invented.protected_name).str.fullmatch(INVENTED).all()
    again = BiasDatasetBuilder.dataset(people)
    assert BiasDatasetBuilder.dataset(people).overall_checksum == again.overall_checksum


def test_bias_dataset_pairs_a_separate_target_by_position(people):
    features = people.drop(columns="label")
    target = people["label"].set_axis(range(100, 200))
    dataset = BiasDatasetBuilder.dataset(features, target, bias_params=BiasParams("group", None, None, None, None))
    assert dataset.number_of_samples == 100 and dataset.target_name == "label"
    split = BiasDatasetBuilder.datasets(
        training_features=features, training_target=target, validation_features=features,
        validation_target=target, testing_features=features, testing_target=target,
        bias_params=BiasParams("group", None, None, None, None),
    )
    assert split.number_of_training_samples == 100 and split.protected_name == "group"


def test_datasets_reads_the_protected_name_before_its_checks(people):
    with pytest.raises(AttributeError):
        BiasDatasetBuilder.datasets(training_features=people.assign(m=[1, "a"] * 50), bias_params=object())
    with pytest.raises(ValueError, match=r"Columns \['m'\] of your training dataframe"):
        BiasDatasetBuilder.datasets(training_features=people.assign(m=[1, "a"] * 50))
