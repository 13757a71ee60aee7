"""Rule engine settings, the encoding of integer categories and the run-time model."""

import numpy as np
import pandas as pd
import pytest
from niaarm import Feature, Rule

from ovix_vantrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine, algorithm_mapping

TABLE = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})


def test_the_algorithm_table_holds_the_53_niapy_classes_by_their_own_names():
    assert len(algorithm_mapping) == 53
    assert list(algorithm_mapping)[:3] == ["ArtificialBeeColonyAlgorithm", "BatAlgorithm", "BeesAlgorithm"]
    assert list(algorithm_mapping)[-1] == "ClonalSelectionAlgorithm"
    assert all(cls.__name__ == name and isinstance(cls, type) for name, cls in algorithm_mapping.items())


@pytest.mark.parametrize("preset", list(RuleEngine.METRIC_PRESETS))
def test_every_preset_sums_to_one(preset):
    assert sum(RuleEngine.METRIC_PRESETS[preset].values()) == pytest.approx(1.0)


@pytest.mark.parametrize("kwargs, expected", [
    ({}, {"support": 0.16129, "confidence": 0.16129, "amplitude": 0.16129, "comprehensibility": 0.51613}),
    ({"metrics": {"support": 1.0}}, {"support": 0.16129, "confidence": 0.16129, "amplitude": 0.16129,
                                     "comprehensibility": 0.51613}),
    ({"metrics": {"support": 2, "confidence": 2}, "metrics_mode": None}, {"support": 0.5, "confidence": 0.5}),
    ({"metrics": {"support": 2, "confidence": 2}, "metrics_mode": ""}, {"support": 0.5, "confidence": 0.5}),
    ({"metrics_mode": None}, {"support": 0.7, "comprehensibility": 0.15, "amplitude": 0.15}),
    ({"metrics": {"support": 0, "confidence": 0}, "metrics_mode": None}, {"support": 0, "confidence": 0}),
    ({"metrics_mode": "balanced"}, {"support": 0.25, "confidence": 0.25, "amplitude": 0.25,
                                    "comprehensibility": 0.25}),
])
def test_measure_weights_are_chosen_and_normalised(kwargs, expected):
    metrics = RuleEngine(TABLE, **kwargs).metrics
    assert list(metrics) == list(expected)
    assert metrics == pytest.approx(expected, rel=1e-4)


def test_an_unknown_preset_is_refused_quoting_it_as_given():
    with pytest.raises(ValueError, match="^Unknown metrics_mode 'Balanced'$"):
        RuleEngine(TABLE, metrics_mode="Balanced")


def test_default_algorithm_parameters_follow_the_population_size():
    engine = RuleEngine(TABLE, population_size=10)
    assert engine.algorithm_params == {"population_size": 10, "differential_weight": 0.5,
                                       "crossover_probability": 0.9, "max_iters": 15, "lam": 10, "mu": 30, "k": 10,
                                       "c_r": 0.85, "c_a": 1.2}


def test_given_settings_are_copied_not_shared():
    metrics, params = {"support": 1.0}, {"lam": 5}
    engine = RuleEngine(TABLE, metrics=metrics, metrics_mode=None, algorithm_params=params)
    metrics["support"], params["lam"] = 9.0, 9
    engine.metrics["support"] = 0.0
    assert engine.algorithm_params == {"lam": 5} and engine.metrics == {"support": 0.0}
    assert RuleEngine.METRIC_PRESETS["custom"]["support"] == 0.16129


@pytest.mark.parametrize("rows, dtype, distinct, chosen", [
    (5000, "int64", 4, True),
    (5000, "int64", 5, False),
    (1000, "int32", 1, False),
    (5000, "int8", 1, False),
    (5000, "uint16", 1, False),
    (5000, "float64", 1, False),
])
def test_low_cardinality_integer_columns_are_mined_as_categories(rows, dtype, distinct, chosen):
    table = pd.DataFrame({"c": (np.arange(rows) % distinct).astype(dtype)})
    engine = RuleEngine(table)
    encoded = engine.remap_categorical_columns(table)
    assert ("c" in engine.cat_col_mappings) is chosen
    assert (str(encoded["c"].dtype) == "string") is chosen
    assert str(table["c"].dtype) == dtype


def test_integer_categories_map_back_in_first_appearance_order():
    table = pd.DataFrame({"store": np.array([7, 12, -3] * 2000, dtype="int64"), "z": np.arange(6000)})
    engine = RuleEngine(table)
    encoded = engine.remap_categorical_columns(table)
    assert engine.cat_col_mappings == {"store": {"7": 7, "12": 12, "-3": -3}}
    assert list(encoded["store"][:3]) == ["7", "12", "-3"]
    engine.remap_categorical_columns(table[["z"]])
    assert engine.cat_col_mappings == {}


def test_remapping_rewrites_a_feature_shared_by_two_rules_once():
    table = pd.DataFrame({"store": np.array([7, 12] * 3000, dtype="int64")})
    engine = RuleEngine(table)
    engine.remap_categorical_columns(table)
    shared = Feature("store", "cat", categories=["12", "7"])
    other = Feature("store", "cat", categories=["7"])
    numeric = Feature("price", "float", 1.0, 2.0)
    rules = [Rule([shared], [numeric]), Rule([numeric], [shared, other]), "not a rule"]
    engine.remap_rules(rules[:2])
    assert shared.categories == [12, 7] and other.categories == [7]
    assert (numeric.min_val, numeric.max_val) == (1.0, 2.0)


def test_a_table_without_rows_has_no_category_column():
    table = pd.DataFrame({"c": pd.Series([], dtype="int64")})
    engine = RuleEngine(table)
    assert engine.remap_categorical_columns(table).empty and engine.cat_col_mappings == {}


def test_auto_categorize_takes_text_and_two_valued_numbers():
    table = pd.DataFrame({"text": [f"t{i}" for i in range(6)], "flag": [0.0, 1.0] * 3,
                          "gappy": [1.0, np.nan] * 3, "three": [1, 2, 3] * 2, "b": [True, False] * 3})
    result = RuleEngine.auto_categorize(table)
    assert result is table
    assert [str(t) for t in table.dtypes] == ["category", "category", "category", "int64", "bool"]


@pytest.mark.parametrize("params, expected", [
    ({"num_samples": 10000, "mu": 30, "max_iters": 15, "num_features": 20, "lam": 50, "k": 10, "c_r": 0.85,
      "c_a": 1.2}, 1.000156),
    ({}, 0.1),
    ({"population_size": 1000, "unrelated": 5}, 0.1),
    ({"num_samples": 10000, "mu": 130, "max_iters": 15, "num_features": 20, "lam": 50, "k": 10, "c_r": 0.85,
      "c_a": 1.2}, 1.000156 - 0.6306),
])
def test_run_time_model(params, expected):
    engine = RuleEngine(TABLE)
    engine.intercept = 100.0
    assert engine.predict_execution_time(params) == pytest.approx(expected, abs=1e-4)
