"""What a user gets back for the usual slips: a refusal that says what to fix, never a padded or wrong dataset."""

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from ovix_vantrel.core.datasets.builders.simple_dataset_builder import DatasetError


@pytest.fixture
def labelled_by_position():
    """A frame as one made from an array has it: integer column labels, one text column, target last."""
    rng = np.random.RandomState(0)
    return pd.DataFrame({0: rng.normal(size=100), 1: rng.choice(["a", "b", "c"], 100), 2: rng.randint(0, 2, 100)})


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda f, y: SimpleDatasetBuilder.dataset(f, y.iloc[:-10]),
            "The target has 90 rows but the features have 100 rows.",
        ),
        (
            lambda f, y: SimpleDatasetBuilder.datasets(training_features=f, training_target=y.iloc[:-10]),
            "The training target has 90 rows but the training features have 100 rows.",
        ),
        (
            lambda f, y: SimpleDatasetBuilder.datasets(
                training_features=f, training_target=y, validation_features=f.iloc[:5], validation_target=y
            ),
            "The validation target has 100 rows but the validation features have 5 rows.",
        ),
        (
            lambda f, y: BiasDatasetBuilder.dataset(f, pd.concat([y, y]), bias_params=BiasDatasetBuilder.bias_params()),
            "The target has 200 rows but the features have 100 rows.",
        ),
    ],
)
def test_features_and_target_of_different_lengths_are_refused_before_padding(call, message):
    features = pd.DataFrame({"a": np.arange(100.0), "b": np.arange(100) % 7})
    target = pd.Series(np.arange(100) % 2, name="y")
    with pytest.raises(DatasetError, match=message):
        call(features, target)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: SimpleDatasetBuilder.dataset([[1, 2], [3, 4]]), "features must be a pandas DataFrame, not list"),
        (lambda f: SimpleDatasetBuilder.dataset(f.to_numpy()), "features must be a pandas DataFrame, not ndarray"),
        (lambda f: SimpleDatasetBuilder.dataset(f, [0, 1] * 5), "target must be a pandas Series or DataFrame, not list"),
        (lambda f: SimpleDatasetBuilder.from_dataframe(f.to_numpy()), "x must be a pandas DataFrame.*from_nparray"),
        (lambda f: BiasDatasetBuilder.from_dataframe(f.to_numpy()), "x must be a pandas DataFrame"),
        (lambda f: SimpleDatasetBuilder.datasets(validation_features=f.to_dict()), "validation_features must be a pandas"),
        (
            lambda f: SimpleDatasetBuilder.datasets(training_features=f, training_target=np.zeros(10)),
            "training_target must be a pandas Series",
        ),
        (lambda f: SimpleDatasetBuilder.from_split_dataframes(f, f.values), "validation must be a pandas DataFrame"),
        (lambda f: BiasDatasetBuilder.from_split_dataframes(f, testing=[1]), "testing must be a pandas DataFrame"),
        (lambda f: SimpleDatasetBuilder.from_nparray(np.arange(10.0), ["a"]), "provided array must be a 2-D numpy array.*1-D"),
        (lambda f: BiasDatasetBuilder.from_nparray(np.arange(10.0), ["a"]), "provided array must be a 2-D numpy array"),
        (
            lambda f: SimpleDatasetBuilder.from_split_nparrays(np.zeros((3, 2)), np.zeros(3), np.zeros((3, 2)), ["a", "y"]),
            "validation array must be a 2-D numpy array",
        ),
        (
            lambda f: SimpleDatasetBuilder.from_split_dataframes(f, f[["a"]]),
            r"Validation dataframe lacks columns of the training dataframe: \['y'\]",
        ),
        (
            lambda f: SimpleDatasetBuilder.from_split_dataframes(f, f, f.assign(z=1)),
            r"Testing dataframe contains columns not in training dataframe: \['z'\]",
        ),
        # The label named as the predictions too: no scan could tell them apart.
        (
            lambda f: SimpleDatasetBuilder.datasets(training_features=f, validation_features=f, label="y", prediction="y"),
            "The prediction column cannot be the same as the target/label column",
        ),
        (
            lambda f: BiasDatasetBuilder.dataset(f.assign(s=1), label="y", prediction="y",
                                                 bias_params=BiasParams("s", 1, 0, 1, 0)),
            "The prediction column cannot be the same as the target/label column",
        ),
    ],
)
def test_plain_mistakes_get_messages_that_say_what_to_fix(call, message):
    frame = pd.DataFrame({"a": np.arange(10.0), "y": np.arange(10) % 2})
    with pytest.raises(DatasetError, match=message):
        call(frame)


@pytest.mark.parametrize(
    "make",
    [
        lambda f: SimpleDatasetBuilder.dataset(f),
        lambda f: SimpleDatasetBuilder.datasets(training_features=f.iloc[:60], validation_features=f.iloc[60:]),
        lambda f: BiasDatasetBuilder.from_dataframe(f.assign(s=1), protected_feature="s").build(),
        lambda f: SimpleDatasetBuilder.dataset(f.assign(z=f["z"].astype(object))),
    ],
    ids=["dataset", "datasets", "bias-frame", "complex objects"],
)
def test_complex_columns_are_refused_by_name(make):
    frame = pd.DataFrame({"a": np.arange(100.0), "z": np.arange(100) + 1j, "y": np.arange(100) % 2})
    with pytest.raises(DatasetError, match="Column 'z' holds complex numbers"):
        make(frame)


@pytest.mark.parametrize(
    "make",
    [
        lambda f: SimpleDatasetBuilder.dataset(f),
        lambda f: SimpleDatasetBuilder.datasets(training_features=f.iloc[:60], validation_features=f.iloc[60:]),
        lambda f: SimpleDatasetBuilder.from_split_dataframes(f.iloc[:60], f.iloc[60:80], f.iloc[80:]).build(),
        lambda f: SimpleDatasetBuilder.from_nparray(f.to_numpy(dtype=object), [0, 1, 2]).build(),
        lambda f: BiasDatasetBuilder.from_dataframe(f.assign(s=1), protected_feature="s").build(),
        lambda f: BiasDatasetBuilder.from_split_dataframes(f.iloc[:60], f.iloc[60:]).build(),
    ],
    ids=["dataset", "datasets", "split-frames", "array", "bias-frame", "bias-split-frames"],
)
def test_integer_column_labels_are_kept_as_given(make, labelled_by_position):
    dataset = make(labelled_by_position)
    assert dataset.target_name == 2 and dataset.target.sum() == labelled_by_position[2].sum()
    assert list(dataset.categorical_features) == [1] and 0 in dataset.continuous_features
    profiled = [profile.feature for profile in dataset.generate_data_profile().feature_profiles]
    assert {0, 1, 2} <= set(profiled)
    assert dataset.get_feature_categories(1) == ("a", "b", "c")


def test_label_zero_names_its_column_as_target(labelled_by_position):
    builder = SimpleDatasetBuilder.from_dataframe(labelled_by_position, target_feature=0)
    assert builder.target_name == 0 and builder.feature_names == [1, 2]
    # Without such a column, a false value still leaves the target to the last column.
    assert SimpleDatasetBuilder.from_dataframe(labelled_by_position, target_feature="").target_name == 2


def test_mixed_kinds_of_labels_sort_without_failing(labelled_by_position):
    frame = labelled_by_position.assign(city=["x", "y"] * 50)
    builder = SimpleDatasetBuilder.from_dataframe(frame, target_feature=2, id_features=[0])
    assert builder.categorical_features == [1, "city"]


BLANK_MESSAGE = r"^Column label {} is blank: a column needs a name that conditions, reports and stored results can show"
TUPLE_MESSAGE = r"Column label \('a', 'b'\) is a tuple: dataset column labels must be text, numbers, booleans or None"


def _relabelled(frame, old, new):
    return frame.set_axis(pd.Index([new if name == old else name for name in frame.columns], tupleize_cols=False),
                          axis=1)


def _multi_level(frame):
    """The frame with two-level column labels, as a groupby-aggregate or a pivot leaves them."""
    return frame.set_axis(pd.MultiIndex.from_tuples([("a", "b")] + [(name, "") for name in frame.columns[1:]]),
                          axis=1)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: SimpleDatasetBuilder.from_dataframe(_relabelled(f, "x", ("a", "b")), target_feature="y"),
         TUPLE_MESSAGE),
        (lambda f: SimpleDatasetBuilder.from_split_dataframes(training=_relabelled(f, "x", ("a", "b")),
                                                              target_feature="y"), TUPLE_MESSAGE),
        (lambda f: SimpleDatasetBuilder.dataset(_relabelled(f, "x", ("a", "b")).drop(columns="y"), f["y"]),
         TUPLE_MESSAGE),
        (lambda f: SimpleDatasetBuilder.dataset(f.drop(columns="y"), f["y"].rename(("a", "b"))), TUPLE_MESSAGE),
        (lambda f: SimpleDatasetBuilder.datasets(training_features=_multi_level(f.drop(columns="y")),
                                                 training_target=f["y"]),
         r"Column label \('a', 'b'\) is a tuple"),
        (lambda f: BiasDatasetBuilder.dataset(_relabelled(f, "x", ("a", "b")).drop(columns="y"), f["y"],
                                              bias_params=BiasDatasetBuilder.bias_params()), TUPLE_MESSAGE),
        (lambda f: BiasDatasetBuilder.from_dataframe(_relabelled(f, "x", ("a", "b")), target_feature="y"),
         TUPLE_MESSAGE),
        (lambda f: SimpleDatasetBuilder.dataset(_relabelled(f, "x", pd.Timestamp("2024-01-01")).drop(columns="y"),
                                                f["y"]), r"Column label Timestamp\('2024-01-01 00:00:00'\) is a Timestamp"),
        (lambda f: SimpleDatasetBuilder.from_dataframe(_relabelled(f, "x", np.int64(5)), target_feature="y"),
         r"Column label (np\.int64\()?5\)? is a numpy int64: .* \(convert the label with \.item\(\)\)"),
        (lambda f: SimpleDatasetBuilder.datasets(training_features=_relabelled(f, "x", np.bool_(True)), label="y"),
         r"is a numpy bool"),
        (lambda f: SimpleDatasetBuilder.dataset(_relabelled(f, "x", np.float32(0.5)).drop(columns="y"), f["y"]),
         r"is a numpy float32"),
        (lambda f: SimpleDatasetBuilder.from_dataframe(_relabelled(f, "x", float("nan")), target_feature="y"),
         "Column label nan is no label: it equals no label, itself included; rename the column."),
        # A blank name cannot be shown in a condition, a report or a stored result.
        (lambda f: SimpleDatasetBuilder.from_dataframe(_relabelled(f, "x", ""), target_feature="y"),
         BLANK_MESSAGE.format(r"''")),
        (lambda f: SimpleDatasetBuilder.datasets(training_features=_relabelled(f, "s", " "), label="y"),
         BLANK_MESSAGE.format(r"' '")),
        (lambda f: SimpleDatasetBuilder.dataset(f.drop(columns="y"), f["y"].rename("\t")),
         BLANK_MESSAGE.format(r"'\\t'")),
        (lambda f: BiasDatasetBuilder.from_dataframe(_relabelled(f, "s", "\n "), target_feature="y",
                                                     protected_feature="x"), BLANK_MESSAGE.format(r"'\\n '")),
    ],
    ids=["from_dataframe", "from_split_dataframes", "dataset", "target-name", "multi-level", "bias", "bias-frame",
         "timestamp", "numpy-integer", "numpy-bool", "numpy-float32", "nan", "blank", "blank-space", "blank-tab",
         "blank-bias"],
)
def test_column_labels_the_library_cannot_store_are_refused_when_the_dataset_is_built(call, message):
    frame = pd.DataFrame({"x": np.arange(20.0), "s": list("ab") * 10, "y": np.arange(20) % 2})
    with pytest.raises(DatasetError, match=message):
        call(frame)


@pytest.mark.parametrize("label", [0, 2.5, "x y", np.float64(0.5), None])
def test_scalar_column_labels_build_and_store(db, label):
    from ovix_vantrel.core import projects

    frame = pd.DataFrame({label: np.arange(20.0), "s": list("ab") * 10, "y": np.arange(20) % 2})
    dataset = SimpleDatasetBuilder.from_dataframe(frame, target_feature="y").build()
    assert projects.open("labels").snapshots.create(name="stored", dataset=dataset, model=None).id


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda f: SimpleDatasetBuilder.from_dataframe(f, target_feture="y"), "SimpleDatasetBuilder.from_dataframe"),
        (lambda f: BiasDatasetBuilder.from_split_dataframes(f, protected="a"), "BiasDatasetBuilder.from_split_dataframes"),
        (lambda f: SimpleDatasetBuilder.from_nparray(f.values), "SimpleDatasetBuilder.from_nparray"),
        (lambda f: SimpleDatasetBuilder().add_train_test_valid_splits(seed=3), "SimpleDatasetBuilder.add_train_test_valid_splits"),
        # The factories also read the configuration for what is left out; a misspelt name is still the caller's.
        (lambda f: SimpleDatasetBuilder.dataset(f, lable="y"), "SimpleDatasetBuilder.dataset"),
        (lambda f: BiasDatasetBuilder.datasets(f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19),
         "BiasDatasetBuilder.datasets"),
    ],
)
def test_a_call_that_does_not_fit_the_parameter_list_names_the_method(call, name):
    frame = pd.DataFrame({"a": [0, 1] * 10, "y": [1, 0] * 10})
    with pytest.raises(TypeError, match=rf"^{name}\(\) "):
        call(frame)


def _census(rows: int = 60) -> pd.DataFrame:
    rng = np.random.RandomState(1)
    return pd.DataFrame({"age": rng.randint(18, 90, rows).astype(float), "hours": rng.randint(10, 60, rows),
                         "city": rng.choice(["Lyon", "Nice"], rows), "label": rng.randint(0, 2, rows)})


BIAS = dict(bias_params=BiasDatasetBuilder.bias_params(protected="age", privileged=30.0, unprivileged=40.0))


def _constructor_roles(roles: dict) -> dict:
    """The factories' role lists under the constructors' names."""
    return {{"cat_col": "cat_features", "cont_col": "cont_features"}[name]: names for name, names in roles.items()}


BUILDS = [
    lambda f, roles: SimpleDatasetBuilder.dataset(f, label="label", **roles),
    lambda f, roles: SimpleDatasetBuilder.datasets(training_features=f[:40], validation_features=f[40:], label="label",
                                                   **roles),
    lambda f, roles: BiasDatasetBuilder.datasets(training_features=f[:40], validation_features=f[40:], label="label",
                                                 **BIAS, **roles),
    lambda f, roles: SimpleDatasetBuilder.from_dataframe(f, target_feature="label", **_constructor_roles(roles)).build(),
    lambda f, roles: SimpleDatasetBuilder.from_split_dataframes(f[:40], f[40:], target_feature="label",
                                                                **_constructor_roles(roles)).build(),
]
BUILD_IDS = ["dataset", "datasets", "bias datasets", "from_dataframe", "from_split_dataframes"]


@pytest.mark.parametrize("build", BUILDS, ids=BUILD_IDS)
@pytest.mark.parametrize("roles, message", [
    ({"cont_col": ["agee", "hours"]},
     # The bias build's protected attribute is `age`, which is then no column for a role.
     r"Continuous features specified that are not present in dataframe. Not among the columns: 'agee'( \(did you "
     r"mean 'age'\?\))?\."),
    ({"cat_col": ["city", "citty", "zone"]},
     r"Categorical features specified that are not present in dataframe. Not among the features: 'citty' \(did "
     r"you mean 'city'\?\), 'zone'\."),
    ({"cat_col": ["city"], "cont_col": ["hours", "hour"]},
     r"Continuous features specified that are not present in dataframe. Not among the columns: 'hour' \(did you "
     r"mean 'hours'\?\)\."),
    ({"cont_col": ["hours", "city"]},
     r"Continuous features must hold numbers; 'city' hold\(s\) text. List them among the categorical features."),
    ({"cat_col": ["hours"]},  # every other feature takes the continuous role, the text column with them
     r"Continuous features must hold numbers; 'city' hold\(s\) text."),
    ({"cat_col": ["hours"], "cont_col": ["age"]},
     r"Continuous features must hold numbers; 'city' hold\(s\) text. 'city' is in neither the categorical nor the "
     r"continuous list, and so was taken as continuous: add it to the categorical list \(cat_col or cat_features\).$"),
    ({"cat_col": ["city", "hours"], "cont_col": ["age", "hours"]},
     "Features listed both as categorical and as continuous: 'hours'. Name each in one of the two lists.$"),
], ids=["misspelt continuous", "misspelt categorical", "both lists", "text continuous", "text left continuous",
        "text in neither list", "named in both lists"])
def test_misspelt_role_names_and_text_declared_continuous_are_refused_by_name(build, roles, message):
    with pytest.raises(DatasetError, match=f"^{message}"):
        build(_census(), roles)


@pytest.mark.parametrize("build, message", [
    (lambda f: SimpleDatasetBuilder.dataset(f, label="labl"),
     r"Target feature labl not present in dataframe\. Did you mean 'label'\?"),
    (lambda f: SimpleDatasetBuilder.datasets(training_features=f[:40], validation_features=f[40:], label="Label"),
     r"Target feature Label not present in dataframes\. Did you mean 'label'\?"),
    (lambda f: SimpleDatasetBuilder.from_dataframe(f, target_feature="income").build(),
     r"Target feature income not present in dataframe\.$"),
    (lambda f: SimpleDatasetBuilder.from_dataframe(f, target_feature="label", prediction_feature="hour").build(),
     r"Prediction feature hour not present in dataframe\. Did you mean 'hours'\?"),
    (lambda f: BiasDatasetBuilder.datasets(training_features=f[:40], validation_features=f[40:], label="label",
                                           bias_params=BiasDatasetBuilder.bias_params(
                                               protected="cty", privileged="Lyon", unprivileged="Nice")),
     r"Protected feature cty not present in training dataframe\. Did you mean 'city'\?"),
], ids=["dataset label", "datasets label", "no column near", "prediction", "protected"])
def test_a_column_named_for_a_role_that_no_column_is_is_refused_with_the_nearest_column(build, message):
    with pytest.raises(DatasetError, match=f"^{message}"):
        build(_census())


@pytest.mark.parametrize("build, parameter", zip(BUILDS, ["cont_col"] * 3 + ["cont_features"] * 2), ids=BUILD_IDS)
def test_a_target_listed_as_continuous_is_named_and_stays_no_feature(build, parameter):
    with pytest.warns(UserWarning, match=rf"^The target 'label' is also listed in {parameter}; a target is never a "
                                         "feature") as caught:
        dataset = build(_census(), {"cont_col": ["age", "hours", "label"]})
    assert [warning.filename for warning in caught if "'label'" in str(warning.message)] == [__file__]
    assert dataset.target_name == "label" and "label" not in dataset.feature_names
    assert "label" not in dataset.continuous_features and "hours" in dataset.continuous_features


def test_a_protected_column_listed_as_continuous_is_no_misspelt_name():
    dataset = BiasDatasetBuilder.datasets(training_features=_census()[:40], validation_features=_census()[40:],
                                          label="label", cont_col=["age", "hours"], **BIAS)
    assert list(dataset.continuous_features) == ["hours"] and list(dataset.categorical_features) == ["city"]


@pytest.mark.parametrize("build, parameter", [
    (lambda f: SimpleDatasetBuilder.dataset(f, label="label", cont_col="age"), "cont_col"),
    (lambda f: BiasDatasetBuilder.datasets(training_features=f[:40], validation_features=f[40:], label="label",
                                           cat_col="city", **BIAS), "cat_col"),
    (lambda f: SimpleDatasetBuilder.from_dataframe(f, target_feature="label", cont_features="age").build(),
     "cont_features"),
    (lambda f: SimpleDatasetBuilder.from_dataframe(f, target_feature="label", id_features="city").build(),
     "id_features"),
], ids=["factory", "bias factory", "constructor", "identifiers"])
def test_a_text_where_a_list_of_columns_belongs_is_refused_as_such(build, parameter):
    # Read letter by letter, 'age' would name the columns 'a', 'g' and 'e'.
    with pytest.raises(TypeError, match=rf"^{parameter} must be a list of column names, not the text '\w+'"):
        build(_census())
