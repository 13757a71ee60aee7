"""Narrowing a table to the columns that take part in strong associations."""

import logging

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine

ROWS = 600


def _table():
    rng = np.random.default_rng(5)
    base = rng.normal(size=ROWS)
    group = rng.choice(["g1", "g2"], ROWS)
    return pd.DataFrame({
        "x": base + np.where(group == "g1", 3.0, 0.0),
        "y": base * 2 + np.where(group == "g1", 3.0, 0.0) + rng.normal(scale=0.1, size=ROWS),
        "noise": rng.normal(size=ROWS),
        "group": group,
        "mirror": np.where(group == "g1", "m1", "m2"),
        "other": rng.choice(["o1", "o2", "o3"], ROWS),
    })


def test_associated_columns_survive_and_unrelated_ones_go():
    table = _table()
    engine = RuleEngine(table)
    engine.reduce_features()
    assert list(engine.dataframe.columns) == ["x", "y", "group", "mirror"]
    assert engine.dataframe["x"].dtype == np.float64


@pytest.mark.parametrize("switch, kept", [
    ({"use_spearman_corr": False}, ["x", "y", "noise", "group", "mirror"]),
    ({"use_cramers_v": False}, ["x", "y", "group", "mirror", "other"]),
])
def test_a_test_switched_off_lets_its_kind_through(switch, kept):
    table = _table()
    if "use_spearman_corr" in switch:
        table["noise"] = table["noise"] + np.where(table["group"] == "g1", 3.0, 0.0)
    engine = RuleEngine(table)
    engine.reduce_features(**switch)
    assert list(engine.dataframe.columns) == kept


@pytest.mark.parametrize("width, message, restored", [
    (15, "Reduced features from 15 to 15.", False),
    (25, "No features met reduction criteria; restoring original.", True),
])
def test_tables_without_associations(width, message, restored, caplog):
    rng = np.random.default_rng(2)
    table = pd.DataFrame(rng.normal(size=(300, width)), columns=[f"c{i}" for i in range(width)])
    table["c0"] = np.where(table["c0"] > 0, 1.0, 0.0)
    engine = RuleEngine(table)
    with caplog.at_level(logging.INFO):
        engine.reduce_features(spearman_corr_threshold=0.9)
    assert message in caplog.text
    assert list(engine.dataframe.columns) == list(table.columns)
    assert (str(engine.dataframe["c0"].dtype) == "category") is restored
