"""Spark dataset builders: setters, frame constructors and the configuration-driven factories."""

import datetime as dt
import re

import pandas as pd
import pytest

pytest.importorskip("pyspark")

from pyspark.sql import functions as psf  # noqa: E402

from ovix_vantrel.core.biasparams import BiasParams  # noqa: E402
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder  # noqa: E402
from ovix_vantrel.core.db.events import Events, add_global_handler, remove_global_handler  # noqa: E402
from ovix_vantrel.spark.datasets import (  # noqa: E402
    BiasSparkDataset,
    BiasSparkDatasetBuilder,
    SimpleSparkDataset,
    SimpleSparkDatasetBuilder,
)
from ovix_vantrel.spark.datasets.builders.simple_dataset_builder import DatasetError  # noqa: E402

SCHEMA = "a double, n long, s string, p long, t long"


@pytest.fixture
def frame(spark):
    rows = [(float(i) / 3, i % 4, "xy"[i % 2], i % 2, (i * 7) % 2) for i in range(40)]
    return spark.createDataFrame(rows, SCHEMA)


@pytest.mark.parametrize(
    "given, stored",
    [((), ()), ((0.6, 0.2, 0.2), (0.6, 0.2, 0.2)), ((1, 1, 2), (0.25, 0.25, 0.5)), ((3, 1, 1), (0.6, 0.2, 0.2)),
     ((0.8, 0.2, 0.0), (0.8, 0.2, 0.0))],
)
def test_split_proportions_are_rescaled_to_one(given, stored):
    builder = SimpleSparkDatasetBuilder().add_train_test_valid_splits(given, 5)
    assert builder.splits == pytest.approx(stored) and builder.random_seed == 5


def test_role_setters_take_names_from_each_other():
    builder = SimpleSparkDatasetBuilder().add_feature_names(["a", "b", "c", "d"])
    builder.add_categorical_features(["a", "a"])
    assert builder.categorical_features == ["a"] and sorted(builder.continuous_features) == ["b", "c", "d"]
    builder.add_id_features(["b"])
    assert builder.id_features == ["b"] and sorted(builder.continuous_features) == ["c", "d"]
    assert builder.add_continuous_features(["a"]) is builder
    assert builder.continuous_features == ["a"] and sorted(builder.categorical_features) == ["c", "d"]
    with pytest.raises(DatasetError, match=r"^The features \{'x'\} are not in the set$"):
        builder.add_date_features(["x"])


def test_build_refuses_a_builder_without_rows_and_builds_again(frame):
    with pytest.raises(DatasetError, match="No training, test or validation data provided."):
        BiasSparkDatasetBuilder().build()
    with pytest.raises(DatasetError, match=r"provided\. add_feature_data gave the whole data, but nothing cuts it into "
                                           r"parts: call add_train_test_valid_splits\(\)"):
        SimpleSparkDatasetBuilder().add_feature_data(frame).build()
    builder = SimpleSparkDatasetBuilder().add_feature_data(frame).add_train_test_valid_splits((0.5, 0.5))
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        builder.build()
    builder = SimpleSparkDatasetBuilder.from_spark_dataframe(frame, prediction_feature="p", dataset_name="d")
    first, second = builder.build(), builder.build()
    assert isinstance(first, SimpleSparkDataset) and first is not second
    assert builder.target_name == "t" and builder.splits == (0.6, 0.2, 0.2) and builder.random_seed == 2
    # The prediction is no guessed category and no model feature.
    assert "p" not in builder.categorical_features and "p" not in first.features.columns
    # A target of two integer classes is categorical, as on pandas.
    assert builder.categorical_features == ["s"] and builder.target_categorical is True


@pytest.mark.parametrize("labels, categorical", [
    ([0.0, 1.0, None, 1.0, 0.0], True),  # a 0/1 label with missing ones, a double column as pandas brings it
    ([0.0, float("nan"), 1.0, 1.0, 0.0], True),
    ([0.5, 1.0, None, 1.5, 0.0], False),
    ([0.0, 1.0, 1.0, 1.0, 0.0], False),  # floats without missing values stay as they are guessed
], ids=["null", "NaN", "halves", "complete"])
def test_a_float_label_of_whole_numbers_with_missing_ones_is_categorical_as_on_pandas(spark, labels, categorical):
    rows = [(float(i), labels[i % 5]) for i in range(40)]
    frame = spark.createDataFrame(rows, "x double, t double")
    assert SimpleSparkDatasetBuilder.from_spark_dataframe(frame).target_categorical is categorical
    on_pandas = SimpleDatasetBuilder.from_dataframe(pd.DataFrame(rows, columns=["x", "t"], dtype=float))
    assert on_pandas.target_categorical is categorical


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"target_feature": "zz"}, "Target feature zz not present in dataframe."),
        ({"target_feature": ""}, "Target feature  not present in dataframe."),
        ({"prediction_feature": "zz"}, "Prediction feature zz not present in dataframe."),
        # A misspelt column is told with the one meant, as on pandas.
        ({"target_feature": "tt"}, r"^Target feature tt not present in dataframe\. Did you mean 't'\?$"),
        ({"target_feature": "t", "prediction_feature": "pp"},
         r"^Prediction feature pp not present in dataframe\. Did you mean 'p'\?$"),
    ],
)
def test_split_constructor_refusals(frame, kwargs, message):
    with pytest.raises(DatasetError, match=message):
        SimpleSparkDatasetBuilder.from_split_spark_dataframes(training=frame, **kwargs)


@pytest.mark.parametrize("build, part", [
    (lambda given, other: SimpleSparkDatasetBuilder.datasets(training_features=given, validation_features=other,
                                                             label="t", register_creation=False), "training"),
    (lambda given, other: SimpleSparkDatasetBuilder.datasets(training_features=other, validation_features=given,
                                                             label="t", register_creation=False), "validation"),
    (lambda given, other: SimpleSparkDatasetBuilder.dataset(given, label="t", register_creation=False), "given"),
])
def test_a_frame_that_is_no_spark_frame_is_refused_naming_its_part(frame, build, part):
    # A pandas frame, as a user who converted one part back from Spark holds.
    with pytest.raises(DatasetError, match=f"^The {part} frame must be a Spark DataFrame, not DataFrame"):
        build(frame.toPandas(), frame)

@pytest.mark.parametrize(
    "validation_columns, message",
    [(["a", "n", "s", "p", "t", "a"], "Duplicate columns in validation dataframe."),
     # The columns a part lacks or adds are named, as on pandas.
     (["a", "n", "s", "p"], r"^Validation dataframe lacks columns of the training dataframe: \['t'\]$"),
     (["a", "n", "s", "p", "t", "x"], r"^Validation dataframe contains columns not in training dataframe: \['x'\]$")],
)
def test_split_frames_must_hold_the_training_columns(frame, validation_columns, message):
    validation = frame.select(*[psf.lit(1).alias(name) if name == "x" else name for name in validation_columns])
    with pytest.raises(DatasetError, match=message):
        SimpleSparkDatasetBuilder.from_split_spark_dataframes(training=frame, validation=validation)



@pytest.mark.parametrize(
    "name, changed, held",
    [
        # Numbers of two widths are numbers of the wider one.
        ("n", lambda: psf.col("n").cast("double") + 0.5, {0.5, 1.5, 2.5, 3.5}),
        # Text in one part and anything else in another, or kinds Spark has no common type for: refused in
        # either ANSI mode, naming the column and its types.
        ("s", lambda: psf.lit(3), "'s' is string in the training dataframe but int in the validation dataframe"),
        ("s", lambda: psf.lit(2.5), "'s' is string in the training dataframe but double in the validation dataframe"),
        ("s", lambda: psf.lit(True), "'s' is string in the training dataframe but boolean in the validation dataframe"),
        ("s", lambda: psf.array(psf.lit("x")),
         "'s' is string in the training dataframe but array<string> in the validation dataframe"),
        ("n", lambda: psf.col("n") > 1, "'n' is bigint in the training dataframe but boolean in the validation dataframe"),
    ],
    ids=["wider-numbers", "numbers", "fractions", "flags", "lists", "flags-for-numbers"],
)
def test_a_column_of_other_types_in_other_parts_builds_alike_in_either_ansi_mode(session, name, changed, held):
    rows = [(float(i) / 3, i % 4, "xy"[i % 2], i % 2, (i * 7) % 2) for i in range(40)]
    training = session.createDataFrame(rows, SCHEMA)
    validation = training.withColumn(name, changed())

    def build():
        return SimpleSparkDatasetBuilder.from_split_spark_dataframes(
            training=training, validation=validation, target_feature="t", prediction_feature="p",
            cat_features=["s"]).build()
    if isinstance(held, str):
        with pytest.raises(DatasetError, match=f"^Column {re.escape(held)}: cast it to one type in every part"):
            build()
        return
    dataset = build()
    assert {row[name] for row in dataset.features_validation.select(name).collect()} == held
    assert {row[name] for row in dataset.features_training.select(name).collect()} == {0, 1, 2, 3}

def test_split_frames_are_matched_by_name(frame):
    shuffled = frame.select("t", "s", "p", "n", "a")
    builder = SimpleSparkDatasetBuilder.from_split_spark_dataframes(
        training=frame, validation=shuffled, target_feature="t", prediction_feature="p", cat_features=["s"]
    )
    dataset = builder.build()
    assert dataset.number_of_testing_samples == 0
    assert sorted(dataset.continuous_features) == ["a", "n"] and list(dataset.categorical_features) == ["s"]
    assert dataset.target_validation.collect() == frame.select("t").collect()
    assert dataset.features_validation.collect() == frame.select(*dataset.features_validation.columns).collect()


def test_date_columns_convert_in_place(spark):
    df = spark.createDataFrame([("2020-01-02", 1)], "d string, t long")
    converted = SimpleSparkDatasetBuilder.convert_date_columns(df, ["d", "zz"], True)
    assert converted.columns == ["d", "t"] and converted.schema["d"].dataType.typeName() == "timestamp"
    assert SimpleSparkDatasetBuilder.convert_date_columns(df, ["d"], False) is df


def test_factories_announce_the_dataset_once(frame):
    seen = []

    def record(event, *args):
        if event == Events.DATASET_CREATED:
            seen.extend(args)

    add_global_handler(record)
    try:
        dataset = SimpleSparkDatasetBuilder.dataset(frame, label="t", prediction="p", name="plain")
        SimpleSparkDatasetBuilder.dataset(frame, label="t", register_creation=False)
    finally:
        remove_global_handler(record)
    assert seen == [dataset] and dataset.number_of_testing_samples == 0
    with pytest.raises(DatasetError, match="The prediction column cannot be the same as the target/label column"):
        SimpleSparkDatasetBuilder.dataset(frame, target=frame, label="t", prediction="t")
    with pytest.raises(ValueError, match="the training target should be in the same dataframe"):
        SimpleSparkDatasetBuilder.datasets(training_features=frame, training_target=frame, label="t", prediction="t")


@pytest.mark.parametrize("remove, is_feature", [(True, False), (False, True)])
def test_bias_factory_keeps_the_protected_column_out_of_the_features(frame, remove, is_feature):
    dataset = BiasSparkDatasetBuilder.dataset(
        frame, label="t", prediction="p", cat_col=["s", "n"], bias_params=BiasParams("s", "x", "y", 1, 0),
        remove_protected_from_features=remove, register_creation=False,
    )
    assert isinstance(dataset, BiasSparkDataset) and dataset.protected_name == "s"
    assert ("s" in dataset.features.columns) is is_feature
    assert "s" in dataset.categorical_features


@pytest.mark.parametrize("cont_col", [None, ["a"]], ids=["no continuous list", "a continuous list"])
def test_a_text_protected_column_named_in_no_list_is_taken_as_the_pandas_builder_takes_it(frame, cont_col):
    arguments = dict(label="t", prediction="p", cat_col=["n"], cont_col=cont_col,
                     bias_params=BiasParams("s", "x", "y", 1, 0), register_creation=False)
    found = BiasSparkDatasetBuilder.dataset(frame, **arguments)
    expected = BiasDatasetBuilder.dataset(frame.toPandas(), **arguments)
    assert found.feature_names == expected.feature_names == ("a", "n")
    assert [f for f in found.continuous_features if f in found.feature_names] == list(expected.continuous_features)
    assert found.get_feature_categories(name="s") == ("x", "y")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: BiasSparkDatasetBuilder.from_spark_dataframe(f), "No protected feature specified. You might want"),
        (lambda f: BiasSparkDatasetBuilder.from_spark_dataframe(f, target_feature="zz", protected_feature="zz"),
         "Target feature zz not present in dataframe."),
        (lambda f: BiasSparkDatasetBuilder.from_spark_dataframe(f, protected_feature="q"),
         "Protected feature q not present in dataframe."),
        (lambda f: BiasSparkDatasetBuilder.from_split_spark_dataframes(training=f, testing=f.drop("s"),
                                                                       protected_feature="s"),
         "Protected feature s not present in testing dataframe."),
        (lambda f: BiasSparkDatasetBuilder.dataset(f, register_creation=False),
         "No protected feature specified. You might want"),
    ],
)
def test_bias_constructor_refusals(frame, call, message):
    with pytest.raises(DatasetError, match=message):
        call(frame)


@pytest.mark.parametrize(
    "call",
    [
        lambda f: BiasSparkDatasetBuilder.from_spark_dataframe(f, predicted_feature="p", protected_feature="s"),
        # By position: the shares, the target, then the prediction.
        lambda f: BiasSparkDatasetBuilder.from_spark_dataframe(f, (0.5, 0.5, 0.0), "t", "p", protected_feature="s"),
        lambda f: BiasSparkDatasetBuilder.from_split_spark_dataframes(f, None, None, "t", "p", protected_feature="s"),
    ],
    ids=["one frame, by name", "one frame, by position", "split frames, by position"],
)
def test_bias_constructors_take_the_prediction_column_as_predicted_feature(frame, call):
    builder = call(frame)
    dataset = builder.build()
    assert builder.prediction_name == "p" and dataset.prediction_name == "p" and dataset.target_name == "t"
    assert "p" not in dataset.features.columns and "s" not in dataset.features.columns
    # The plain builders' name for it is not one the Spark bias constructors take.
    with pytest.raises(TypeError):
        BiasSparkDatasetBuilder.from_spark_dataframe(frame, prediction_feature="p", protected_feature="s")


def test_bias_params_pass_through_or_are_made():
    params = BiasParams("s", "x", "y", 1, 0)
    assert BiasSparkDatasetBuilder.bias_params(bias_params=params) is params
    assert BiasSparkDatasetBuilder.bias_params(protected="s") == BiasParams("s", None, None, None, None)


@pytest.mark.parametrize("set_name", [
    lambda builder: builder.add_feature_names(["a", ("a", "b")]),
    lambda builder: builder.add_target_name(("a", "b")),
    lambda builder: builder.add_prediction_name(("a", "b")),
])
def test_names_the_library_cannot_store_are_refused_when_the_dataset_is_built(frame, set_name):
    builder = SimpleSparkDatasetBuilder.from_spark_dataframe(frame)
    set_name(builder)
    with pytest.raises(DatasetError, match=r"Column label \('a', 'b'\) is a tuple"):
        builder.build()


@pytest.mark.parametrize("blank", ["", " ", "\t"])
def test_blank_column_names_are_refused_when_the_dataset_is_built(frame, blank):
    builder = SimpleSparkDatasetBuilder.from_spark_dataframe(frame.withColumnRenamed("s", blank))
    with pytest.raises(DatasetError, match=rf"^Column label {re.escape(repr(blank))} is blank"):
        builder.build()


@pytest.mark.parametrize("builder", [SimpleSparkDatasetBuilder, BiasSparkDatasetBuilder])
@pytest.mark.parametrize("roles, message", [
    ({"cont_col": ["aa", "n"]}, r"^Continuous features specified that are not present in dataframe. Not among the "
                                r"columns: 'aa' \(did you mean 'a'\?\).$"),
    ({"cat_col": ["s", "ss"]}, r"^Categorical features specified that are not present in dataframe. Not among the "
                               r"features: 'ss' \(did you mean 's'\?\).$"),
    ({"cont_col": ["a", "s"]}, r"^Continuous features must hold numbers; 's' hold\(s\) text. List them among the "
                               "categorical features.$"),
    ({"cat_col": ["n"], "cont_col": ["a"]}, r"^Continuous features must hold numbers; 's' hold\(s\) text. 's' is in "
                                            r"neither the categorical nor the continuous list, and so was taken as "
                                            r"continuous: add it to the categorical list \(cat_col or cat_features\).$"),
    ({"cat_col": ["s", "n"], "cont_col": ["n", "a"]}, "^Features listed both as categorical and as continuous: 'n'. "
                                                      "Name each in one of the two lists.$"),
])
def test_misspelt_role_names_and_text_declared_continuous_are_refused_by_name(frame, builder, roles, message):
    protected = BiasParams(protected="p", privileged=1, unprivileged=0, positive_outcome_label=1,
                           negative_outcome_label=0)
    bias = {"bias_params": protected} if builder is BiasSparkDatasetBuilder else {}
    with pytest.raises(DatasetError, match=message):
        builder.dataset(frame, label="t", register_creation=False, **bias, **roles)


@pytest.mark.parametrize("build, parameter", [
    (lambda frame: SimpleSparkDatasetBuilder.dataset(frame, label="t", cont_col=["a", "t"], register_creation=False),
     "cont_col"),
    (lambda frame: SimpleSparkDatasetBuilder.from_spark_dataframe(frame, target_feature="t",
                                                                  cont_features=["a", "t"]).build(),
     "cont_features"),
], ids=["factory", "constructor"])
def test_a_target_listed_as_continuous_is_named_and_stays_no_feature(frame, build, parameter):
    with pytest.warns(UserWarning, match=f"^The target 't' is also listed in {parameter}; a target is never a feature"):
        dataset = build(frame)
    assert dataset.target_name == "t" and "t" not in dataset.feature_names
    assert "t" not in dataset.continuous_features and "a" in dataset.continuous_features


# Text columns as users' files bring them: whole numbers, decimals, blanks and missing entries, and text
# that is no number. Both builders read the same entries as the same numbers, or keep them as text.
@pytest.mark.parametrize("entries, numbers", [
    (["1", "0", "2", "1"], [1, 0, 2, 1]),
    (["1.5", "2", "-3", "1e2"], [1.5, 2.0, -3.0, 100.0]),
    (["1", None, "3", "4"], [1.0, None, 3.0, 4.0]),
    ([" 7", "", "8 ", "+9"], [7.0, None, 8.0, 9.0]),
    (["1", "x", "3", "4"], None),
], ids=["whole", "decimals", "missing", "blank and spaces", "not numbers"])
def test_text_of_numbers_is_read_as_numbers_by_both_builders(spark, entries, numbers):
    rows = pd.DataFrame({"v": entries * 5, "x": [float(i) for i in range(20)], "t": ["0", "1"] * 10})
    on_pandas = SimpleDatasetBuilder.datasets(training_features=rows, label="t", register_creation=False)
    on_spark = SimpleSparkDatasetBuilder.datasets(training_features=spark.createDataFrame(rows), label="t",
                                                  register_creation=False)
    spark_values = [row["v"] for row in on_spark.features_training.select("v").collect()]
    pandas_values = on_pandas.features_training["v"].tolist()
    if numbers is None:
        assert spark_values == pandas_values == entries * 5
    else:
        assert spark_values == numbers * 5
        assert [None if pd.isna(value) else value for value in pandas_values] == numbers * 5
    # The label of digits is a set of numeric classes on both.
    assert on_spark.target_categorical is on_pandas.target_categorical is True
    assert sorted({row["t"] for row in on_spark.target_training.collect()}) == [0, 1]
    assert sorted(on_pandas.target_training.unique()) == [0, 1]


@pytest.mark.parametrize("build", [
    lambda frame: SimpleSparkDatasetBuilder.datasets(training_features=frame, label="t", register_creation=False),
    lambda frame: SimpleSparkDatasetBuilder.dataset(frame, label="t", register_creation=False),
], ids=["split frames", "one frame"])
def test_names_that_differ_only_by_case_are_refused_in_the_systems_words(spark, build):
    frame = spark.createDataFrame([(1.0, 2.0, 0), (3.0, 4.0, 1)] * 10, "`Age` double, `age` double, t long")
    with pytest.raises(DatasetError, match=re.escape("Columns ['Age', 'age'] differ only by case")):
        build(frame)


@pytest.mark.parametrize("build", [
    lambda frame: SimpleSparkDatasetBuilder.datasets(training_features=frame, label="t", register_creation=False),
    lambda frame: SimpleSparkDatasetBuilder.dataset(frame, label="t", register_creation=False),
], ids=["split frames", "one frame"])
@pytest.mark.parametrize("maps", ["map(`s`, `a`)", "array(map(`s`, `a`))", "named_struct('m', map(`s`, `a`))",
                                  "parse_json(to_json(named_struct('s', `s`)))"],
                         ids=["map", "maps in an array", "a map in a struct", "parsed JSON"])
def test_a_column_of_maps_is_refused_naming_it(frame, build, maps):
    with pytest.raises(DatasetError, match=re.escape("The columns 'settings' hold maps")):
        build(frame.selectExpr("*", f"{maps} AS settings"))


# Text of whole numbers is guessed as the integers it becomes, whether the reading pass counts it in
# case it does (a few text columns) or counts it apart (many).
@pytest.mark.parametrize("words", [1, 5])
def test_text_of_whole_numbers_is_guessed_as_integers_beside_any_number_of_text_columns(spark, words):
    rows = pd.DataFrame({**{f"w{k}": ["ab"[i % 2] for i in range(2000)] for k in range(words)},
                         "one": ["7"] * 2000, "many": [str(i % 50) for i in range(2000)], "y": [i % 2 for i in range(2000)]})
    texts = [f"w{k}" for k in range(words)]
    on_spark = SimpleSparkDatasetBuilder.datasets(training_features=spark.createDataFrame(rows), label="y",
                                                  register_creation=False)
    on_pandas = SimpleDatasetBuilder.datasets(training_features=rows, label="y", register_creation=False)
    for dataset in (on_spark, on_pandas):
        assert sorted(dataset.categorical_features) == sorted([*texts, "one"])
        assert list(dataset.continuous_features) == ["many"] and dataset.target_categorical is True


# Spellings Spark reads as doubles without a digit in them, beside others it reads with digits, and text
# that is no number among them: with ANSI semantics on and off the column reads as Spark's own cast reads it.
@pytest.mark.parametrize("entries", [
    ["inf", "-Infinity", "NaN", "+INF"],
    ["1e5", " 0x1p3 ", "2d", "-0"],
    ["nan", "1", "Infinity ", "alpha"],
], ids=["no digits", "digits", "no number among them"])
def test_text_is_read_as_doubles_exactly_where_spark_reads_it_so(session, entries):
    from pyspark.sql import functions as F

    frame = session.createDataFrame([(entry, i % 2) for i, entry in enumerate(entries * 5)], "v string, t long")
    dataset = SimpleSparkDatasetBuilder.datasets(training_features=frame, label="t", register_creation=False)
    values = [row["v"] for row in dataset.features_training.select("v").collect()]
    cast = [row[0] for row in frame.select(F.col("v").try_cast("double")).collect()]
    if None in cast:
        assert values == entries * 5
    else:
        assert [repr(value) for value in values] == [repr(value) for value in cast]
        assert "v" in dataset.continuous_features


ORDERED = ["zeta", "alpha", "mu", "beta", "omega", "kappa", "delta", "sigma"]


@pytest.mark.parametrize("roles, categorical, continuous", [
    (dict(cont_col=["sigma", "kappa"]), ["zeta", "alpha", "mu", "beta", "omega", "delta"], ["kappa", "sigma"]),
    (dict(cat_col=["omega", "zeta", "beta"]), ["omega", "zeta", "beta"], ["alpha", "mu", "kappa", "delta", "sigma"]),
])
def test_roles_are_listed_in_a_fixed_order_on_both_back_ends(spark, roles, categorical, continuous):
    # Left to a set, the order changed from one process to the next, and with it the order of a
    # dataset's stored roles and of the scans' rows: the caller's list, else the frame's columns.
    rows = pd.DataFrame({name: [float(i), float(i + 1), float(i + 2), float(i)] for i, name in enumerate(ORDERED)})
    rows["y"] = [0, 1, 0, 1]
    for build, frame in ((SimpleDatasetBuilder.datasets, rows), (SimpleSparkDatasetBuilder.datasets, spark.createDataFrame(rows))):
        dataset = build(training_features=frame, label="y", name="ordered", register_creation=False, **roles)
        assert (list(dataset.categorical_features), list(dataset.continuous_features)) == (categorical, continuous)


# Columns whose type changes on the way to pandas: a byte column comes as int8, which the pandas guess takes
# for categories whatever its count, or as floats where it holds a missing value, which it counts (300 rows
# of 60 values: too many for the count alone to make categories); a flag with a missing value comes as
# objects, still flags.
@pytest.mark.parametrize("kind, values", [
    ("byte", [i % 60 for i in range(300)]),
    ("byte", [None] + [i % 60 for i in range(1, 300)]),
    ("boolean", [None if i % 7 == 0 else i % 3 == 0 for i in range(300)]),
], ids=["byte", "byte with a missing value", "flag with missing values"])
@pytest.mark.parametrize("label", ["t", "b"], ids=["as a feature", "as the label"])
def test_a_column_takes_the_role_the_pandas_builder_gives_its_rows(spark, kind, values, label):
    frame = spark.createDataFrame([(value, float(i), i % 2) for i, value in enumerate(values)],
                                  f"b {kind}, x double, t byte")
    on_spark = SimpleSparkDatasetBuilder.datasets(training_features=frame, label=label, register_creation=False)
    on_pandas = SimpleDatasetBuilder.datasets(training_features=frame.toPandas(), label=label,
                                              register_creation=False)
    assert sorted(on_spark.categorical_features) == sorted(on_pandas.categorical_features)
    assert sorted(on_spark.continuous_features) == sorted(on_pandas.continuous_features)
    assert on_spark.target_categorical is on_pandas.target_categorical


# A difference of timestamps is a duration, which pandas reads as its nanoseconds: a measured number, not
# a category of each distinct span. Durations of one field are counted in units of that field.
@pytest.mark.parametrize("kind, spans", [
    ("interval day to second", [dt.timedelta(days=i % 40, seconds=37 * i, microseconds=i) for i in range(-150, 150)]),
    ("interval day to second", [None if i % 9 == 0 else dt.timedelta(hours=i) for i in range(300)]),
    ("interval day", [dt.timedelta(days=i) for i in range(300)]),
    ("interval hour to minute", [dt.timedelta(minutes=-7 * i) for i in range(300)]),
], ids=["day to second", "with missing spans", "days", "hours to minutes"])
def test_a_duration_is_measured_in_nanoseconds_as_pandas_reads_it(spark, kind, spans):
    frame = spark.createDataFrame([(span, i % 2) for i, span in enumerate(spans)], f"d {kind}, t long")
    on_spark = SimpleSparkDatasetBuilder.datasets(training_features=frame, label="t", register_creation=False)
    on_pandas = SimpleDatasetBuilder.datasets(training_features=frame.toPandas(), label="t", register_creation=False)
    assert list(on_spark.continuous_features) == list(on_pandas.continuous_features) == ["d"]
    nanoseconds = [row["d"] for row in on_spark.features_training.select("d").collect()]
    expected = [None if span is None else span // dt.timedelta(microseconds=1) * 1000 for span in spans]
    assert nanoseconds == expected
    read = on_pandas.features_training["d"]
    assert [None if pd.isna(value) else int(value) for value in read] == expected
