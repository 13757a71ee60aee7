"""The four builders' public parameter lists, as callers see them, stay in step: a default or an order that
one builder declares apart from the others (instead of taking it from the shared groups) fails here."""

import inspect

import pytest

from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder

pyspark = pytest.importorskip("pyspark")

from ovix_vantrel.spark.datasets import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder  # noqa: E402

BUILDERS = (SimpleDatasetBuilder, BiasDatasetBuilder, SimpleSparkDatasetBuilder, BiasSparkDatasetBuilder)
TARGETS = {"target", "training_target", "validation_target", "testing_target"}


def _parameters(method):
    return list(inspect.signature(method).parameters.values())


def _calling_form(method, leave_out=()):
    """What a call can see of a parameter list: names, order, kinds and defaults."""
    return [(p.name, p.kind, p.default) for p in _parameters(method) if p.name not in leave_out]


@pytest.mark.parametrize(
    "method, protected",
    [
        ("from_dataframe", ["retain_protected_feature", "protected_feature"]),
        ("from_split_dataframes", ["random_seed", "protected_feature", "retain_protected_feature"]),
        ("from_nparray", ["protected_feature", "retain_protected_feature"]),
        ("from_split_nparrays", ["protected_feature"]),
    ],
)
def test_pandas_bias_constructors_take_the_plain_parameters_then_the_protected_ones(method, protected):
    plain = _parameters(getattr(SimpleDatasetBuilder, method))
    bias = _parameters(getattr(BiasDatasetBuilder, method))
    # Parameter equality covers name, kind, default and annotation: a positional call to the plain
    # constructor binds the same way on the bias one.
    assert bias[: len(plain)] == plain
    assert [p.name for p in bias[len(plain):]] == protected


@pytest.mark.parametrize("method", ["dataset", "datasets"])
def test_factories_bind_the_same_calls_on_every_back_end(method):
    pandas_plain, pandas_bias, spark_plain, spark_bias = (getattr(b, method) for b in BUILDERS)
    assert _calling_form(spark_plain) == _calling_form(pandas_plain)
    # A Spark frame carries its label: the Spark bias factory has no separate target.
    assert _calling_form(spark_bias) == _calling_form(pandas_bias, leave_out=TARGETS)


@pytest.mark.parametrize(
    "methods",
    [
        ("from_dataframe", "from_dataframe", "from_spark_dataframe", "from_spark_dataframe"),
        ("from_split_dataframes", "from_split_dataframes", "from_split_spark_dataframes", "from_split_spark_dataframes"),
        ("dataset",) * 4,
        ("datasets",) * 4,
    ],
    ids=["one frame", "split frames", "dataset", "datasets"],
)
def test_a_parameter_name_has_one_default_across_the_builders(methods):
    defaults = {}
    for builder, method in zip(BUILDERS, methods):
        for parameter in _parameters(getattr(builder, method)):
            defaults.setdefault(parameter.name, {})[f"{builder.__name__}.{method}"] = parameter.default
    disagreeing = {name: seen for name, seen in defaults.items() if len(set(map(repr, seen.values()))) > 1}
    assert disagreeing == {}
