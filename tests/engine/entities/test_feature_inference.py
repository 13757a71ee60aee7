from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.engine.entities.scanner import DataframeState, ModelState


def state_of(frame: pd.DataFrame) -> DataframeState:
    return DataframeState(line_no=1, value=frame)


DATES = ["2024-01-01", "2024-02-01"]


@pytest.mark.parametrize(
    ("column", "categorical"),
    [
        ([7] * 20, False),  # 1 distinct in 20 is exactly 0.05: not below it
        ([7] * 21, True),
        ([None] * 50, False),
        ([0, 1] * 100, True),  # low-cardinality integer codes look numeric
        ([DATES[0]] * 50 + [DATES[1]] * 50, False),  # dates without nulls
        # Nulls in the sample count as unparsed: a mostly-null column of dates stays categorical.
        ([DATES[0]] * 25 + [None] * 2475, True),
        (["x"] * 9 + [DATES[0]] * 91, False),  # 91 % parse as dates
        (["x"] * 10 + [DATES[0]] * 90, True),  # exactly 90 % is not above the bar
        ([float(n) for n in range(100)], False),  # too many distinct values
        ([[1]] * 40, False),  # unhashable entries are skipped without an error
    ],
)
def test_categorical_features(column, categorical):
    state = state_of(pd.DataFrame({"c": column, "other": np.arange(len(column))}))
    assert state.categorical_features == (["c"] if categorical else [])


@pytest.mark.parametrize(
    ("frame", "identifiers"),
    [
        (pd.DataFrame({"row_id": np.arange(200) + 0.5}), []),  # floats never
        (pd.DataFrame({"n": np.arange(200)}), ["n"]),  # 100 distinct sampled values
        (pd.DataFrame({"Customer_ID": ["same"] * 50}), ["Customer_ID"]),
        (pd.DataFrame({"is_idle": [True] * 50, "identifier": [1] * 50, "id": [2] * 50}), ["is_idle"]),
        (pd.DataFrame({"k": pd.array(list(range(60)) + [None] * 40, dtype="Int64")}), ["k"]),
        (pd.DataFrame({"all_null_id": [None] * 10, "all_null": [None] * 10}), ["all_null_id"]),
        (pd.DataFrame({"n": [5, 1, 4, 2, 3]}), ["n"]),  # 5/5 = 1.0 on a tiny table
        (pd.DataFrame({"n": [1, 2, 3, 4, 5, 6, 7, 8, 9, 9]}), []),  # 9/10 is not above 0.9
        (pd.DataFrame({"a": pd.Series([], dtype="int64")}), []),
    ],
)
def test_id_features(frame, identifiers):
    assert state_of(frame).id_features == identifiers


def test_id_features_are_computed_once_per_state():
    frame = pd.DataFrame({"n": np.arange(50)})
    state = state_of(frame)
    first = state.id_features
    frame["n"] = 0
    assert state.id_features == first == ["n"]
    assert state_of(frame).id_features == []


def test_an_empty_table_still_reports_numeric_columns():
    state = state_of(pd.DataFrame({"x": pd.Series([], dtype="float64"), "s": pd.Series([], dtype="object")}))
    assert state.numerical_features == ["x"]
    assert state.categorical_features == [] and state.id_features == []


def test_lineage_identifiers_and_feature_mapping(lineage):
    graph = lineage("G>P P>S Q>S")
    graph["G"].value = pd.DataFrame({"g_id": [1, 1], "shared": [0.5, 0.5]})
    graph["P"].value = pd.DataFrame({"p": [1.5, 1.5], "shared": [0.5, 0.5]})
    graph["Q"].value = pd.DataFrame({"q": np.arange(2)})
    graph["S"].value = pd.DataFrame({"own": [0.1, 0.1], "shared": [0.5, 0.5]})

    class Estimator:
        def fit(self, x, y): ...
        def predict(self, x): ...

    graph["S"].parent.add(ModelState(line_no=1, value=Estimator()))

    assert graph["S"].id_features_in_lineage == {"g_id", "q"}
    mapping = graph["S"].feature_mapping
    assert set(mapping) == {"own", "shared", "p", "q"}
    assert mapping["own"] == set() and mapping["shared"] == {graph["P"]} and mapping["q"] == {graph["Q"]}
    assert mapping["never_seen"] == set()
    assert graph["G"].feature_mapping == {"g_id": set(), "shared": set()}
    assert graph["G"].id_features_in_lineage == {"g_id"}


@pytest.mark.parametrize(("name", "present"), [("a", True), ("b", False)])
def test_feature_presence(name, present):
    state = state_of(pd.DataFrame({"a": [1]}))
    assert state.feature_present(name) is present
    assert state.feature_present_in_datastate(name) is present
