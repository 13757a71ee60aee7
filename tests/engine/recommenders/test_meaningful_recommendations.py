"""Only tests that can find something: two-data tests compare what the script changed and name what
they leave out, single-data tests fit what the data can hold, model drift is never measured against
the model's own training rows."""

from __future__ import annotations

import astroid
import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.engine.entities.scanner.datastate_objects import NumpyArrayState
from ovix_vantrel.engine.implementations.test_recommenders import (
    CategoricalDataTestRecommender,
    DistributionChangesTestRecommender,
    GenericDatasetTestRecommender,
    ModelTestRecommender,
    UnivariateTestRecommender,
)
from ovix_vantrel.engine.implementations.test_recommenders.recommender_repository import RecommenderRepository
from ovix_vantrel.engine.test_pool import ConfigTestPool

RNG = np.random.default_rng(4)
READINGS = pd.DataFrame({"temp": RNG.normal(21.0, 2.0, 60).round(2), "load": RNG.normal(50.0, 5.0, 60).round(2)})


@pytest.fixture(scope="module")
def pool():
    return ConfigTestPool()


def _comparisons(state, pool):
    return [(test.alias, test.parameters["features"],
             [entry["feature"] for entry in test.metadata.get("left_out", [])])
            for test in DistributionChangesTestRecommender(pool).recommend(state)
            if test.alias == "feature_drift"]


@pytest.mark.parametrize(("case", "expected"), [
    # `part["temp"] = part["temp"] * 9 / 5 + 32`: the converted column is compared, the untouched one
    # holds the same values in the same rows and is named as left out.
    ("edited in place", [("feature_drift", ["temp"], ["load"])]),
    # `part = part[rows]` then the edit: the rows differ, so both columns are compared.
    ("rows taken, then edited", [("feature_drift", ["load", "temp"], [])]),
    # Another variable holding the logarithm: computed from the column, not its values.
    ("another variable's transform", [("feature_drift", ["load"], ["temp"])]),
    # `X = readings[cols]`: the same values in the same rows, nothing to compare at all.
    ("a selection of its columns", []),
    # `part.loc[rows, "load"] *= 1000`, then `part[["temp"]] = StandardScaler().fit_transform(...)`: the
    # edited column is compared, the scaled one is off the earlier scale by design.
    ("one column edited, another scaled in place", [("feature_drift", ["load"], ["temp"])]),
    # A sentinel written into the column, then the column scaled: the scaled values are no comparison
    # with the unscaled ones, whatever was written before.
    ("edited, then scaled in place", []),
])
def test_a_two_data_test_compares_what_the_script_changed(kit, pool, case, expected):
    earlier = kit.state(READINGS, "readings", line_no=1)
    if case == "edited in place":
        before = kit.state(READINGS.copy(), "part", line_no=2, parents=[earlier])
        state = kit.state(READINGS.assign(temp=READINGS["temp"] * 9 / 5 + 32), "part", line_no=3, parents=[before])
    elif case == "rows taken, then edited":
        rows = READINGS.iloc[::2]
        before = kit.state(rows.copy(), "part", line_no=2, parents=[earlier])
        state = kit.state(rows.assign(temp=rows["temp"] * 9 / 5 + 32), "part", line_no=3, parents=[before])
    elif case == "another variable's transform":
        rows = READINGS.iloc[::2]
        state = kit.state(rows.assign(temp=np.log(rows["temp"])), "logged", line_no=2, parents=[earlier])
    elif case == "a selection of its columns":
        state = kit.state(READINGS[["temp", "load"]], "X", line_no=2, parents=[earlier])
    else:
        edited_column = "load" if case.startswith("one column") else "temp"
        edited = READINGS.copy()
        edited.loc[::3, edited_column] = edited.loc[::3, edited_column] * 1000
        before = kit.state(READINGS.copy(), "part", line_no=2, parents=[earlier])
        after_edit = kit.state(edited, "part", line_no=3, parents=[before])
        scaled = edited.assign(temp=(edited["temp"] - edited["temp"].mean()) / edited["temp"].std())
        state = kit.state(scaled, "part", line_no=4, parents=[after_edit])
        state.node = astroid.extract_node('part[["temp"]] = StandardScaler().fit_transform(part[["temp"]])')
    assert _comparisons(state, pool) == expected


def test_a_left_out_column_is_named_with_why(kit, pool):
    earlier = kit.state(READINGS, "readings", line_no=4)
    state = kit.state(READINGS.assign(temp=READINGS["temp"] + 5.0), "readings", line_no=6, parents=[earlier])
    drift = next(test for test in DistributionChangesTestRecommender(pool).recommend(state)
                 if test.alias == "feature_drift")
    assert drift.metadata["left_out"] == [{
        "feature": "load",
        "reason": "it holds the same values in the same rows as in readings (line 4): "
                  "a comparison cannot find a difference"}]


def _single_data_tests(state, pool):
    tests = GenericDatasetTestRecommender(pool).recommend(state) + UnivariateTestRecommender(pool).recommend(state)
    return {test.alias for test in tests}


@pytest.mark.parametrize(("value", "can_hold_missing"), [
    (pd.Series([0, 1, 1, 0, 2], name="label"), False),
    (pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]}), False),
    (np.array([0, 1, 1, 0]), False),
    (np.array([0.5, np.nan]), True),
    (pd.Series([1.5, np.nan, 2.5], name="spend"), True),
    (pd.Series(["basic", None, "plus"], name="plan"), True),
    (pd.Series([1, None, 3], dtype="Int64", name="visits"), True),
    (pd.DataFrame({"a": [1, 2, 3], "b": [0.5, 1.5, np.nan]}), True),
], ids=["integer labels", "integer frame", "integer array", "float array", "floats", "text with a gap", "nullable integers",
        "frame with a float column"])
def test_a_missing_value_test_only_for_data_that_can_hold_one(kit, pool, value, can_hold_missing):
    state = NumpyArrayState(line_no=1, value=value, names={"data"}) if isinstance(value, np.ndarray) \
        else kit.state(value, "data")
    assert ("missing_data" in _single_data_tests(state, pool)) is can_hold_missing


def test_a_mask_gets_no_duplicate_or_value_test(kit, pool):
    tenure = pd.Series(RNG.integers(1, 72, 50).astype(float), name="tenure")
    mask = kit.state(tenure > 24, "long_tenure", line_no=2, parents=[kit.state(tenure.to_frame(), "customers")])
    assert _single_data_tests(mask, pool) & {"duplicate_rows", "z_score", "outliers", "sparsity", "missing_data"} \
        == set()


@pytest.mark.parametrize(("table", "checked"), [
    # One row per customer and measure, as `melt` makes it: the key repeats by the table's shape.
    (pd.DataFrame({"customer_id": np.repeat(np.arange(100, 120), 2), "measure": ["tenure", "spend"] * 20,
                   "value": RNG.normal(size=40)}), False),
    # One row per customer, one of them recorded twice: what the test is for.
    (pd.DataFrame({"customer_id": [*range(100, 119), 105], "spend": RNG.normal(size=20)}), True),
], ids=["long table", "wide table with a repeated key"])
def test_a_duplicate_key_test_only_where_the_key_should_be_distinct(kit, pool, table, checked):
    assert ("duplicate_ids" in _single_data_tests(kit.state(table, "table"), pool)) is checked


def _model_drift_pool(kit):
    return kit.Pool([kit.template("drift_between", kit.Category.MODEL, datasets=2, models=1, parameters={})])


@pytest.mark.parametrize(("scored_on", "compared"), [
    # `pd.concat([batches[0], batches[1]], ignore_index=True)`: the rows are renumbered, not other rows.
    ("a batch it was trained on", False),
    ("a batch it never saw", True),
])
def test_no_model_drift_against_the_models_own_training_rows(kit, scored_on, compared):
    batches = [pd.DataFrame({"age": RNG.normal(40, 9, 30).round(3), "visits": RNG.poisson(3, 30)}) for _ in range(3)]
    joined = pd.concat(batches[:2], ignore_index=True)
    train, train_y = kit.state(joined, "train"), kit.state(joined["visits"] > 3, "train_y")
    batch = batches[1] if scored_on == "a batch it was trained on" else batches[2]
    evaluated, evaluated_y = kit.state(batch, "batch"), kit.state(batch["visits"] > 3, "batch_y")
    model = kit.model(training_dataset=train, training_labels=train_y,
                      validation_dataset=[evaluated], validation_labels=[evaluated_y])
    tests = ModelTestRecommender(_model_drift_pool(kit)).recommend(model)
    assert [test.parameters["comparison_dataset"] for test in tests] == ([evaluated.object_id] if compared else [])


def test_rows_of_few_values_are_not_taken_for_training_rows(kit):
    """Unrelated data of a few distinct values repeats rows of any other: only distinct rows tell."""
    train_rows = pd.DataFrame({"flag": [0, 1] * 30, "level": [1, 2, 3] * 20})
    other = pd.DataFrame({"flag": [1, 0] * 15, "level": [3, 2, 1] * 10})
    model = kit.model(training_dataset=kit.state(train_rows, "train"),
                      training_labels=kit.state(train_rows["flag"], "train_y"),
                      validation_dataset=[kit.state(other, "other")],
                      validation_labels=[kit.state(other["flag"], "other_y")])
    assert len(ModelTestRecommender(_model_drift_pool(kit)).recommend(model)) == 1


def test_a_column_is_compared_once_where_two_earlier_data_hold_it_alike(kit, pool):
    """`readings["power"] = ...` adds a column: the frame before it and the frame after it both hold
    `temp` and `load` unchanged, so the later data is compared on them once, with the earliest."""
    raw = kit.state(READINGS, "readings", line_no=1)
    powered = kit.state(READINGS.assign(power=READINGS["load"] * 3.0), "readings", line_no=2, parents=[raw])
    state = kit.state(powered.value.iloc[::2], "part", line_no=3, parents=[powered])
    assert _comparisons(state, pool) == [("feature_drift", ["load", "temp"], []),
                                         ("feature_drift", ["power"], ["load", "temp"])]


# A table of the kinds of columns users bring: a measure, a 0/1 one-hot column, a code of few values, a
# float grade in halves, a weight and an enrolment date that repeat by nature, and a key.
PEOPLE = pd.DataFrame({
    "income": RNG.lognormal(10.0, 0.5, 400).round(2),
    "is_north": RNG.integers(0, 2, 400),
    "education": RNG.integers(1, 6, 400),
    "grade": RNG.choice([0.5, 1.0, 1.5, 2.0], 400),
    "weight": RNG.choice(np.arange(1000, 1300), 400),
    "enrolled": pd.to_datetime("2024-01-01") + pd.to_timedelta(RNG.integers(0, 90, 400), unit="D"),
    "enrolled_text": (pd.to_datetime("2024-01-01") + pd.to_timedelta(RNG.integers(0, 90, 400), unit="D"))
    .strftime("%Y-%m-%d"),
    "person_id": np.arange(400),
    "region": RNG.choice(["north", "south", "east", "west"], 400),
})


def _bound(tests, alias):
    return [test.parameters["features"] for test in tests if test.alias == alias]


def test_a_two_sample_test_of_numbers_compares_measured_columns_only(kit, pool):
    earlier = kit.state(PEOPLE, "people", line_no=1)
    later = kit.state(PEOPLE.assign(income=PEOPLE["income"] * 3, is_north=1 - PEOPLE["is_north"],
                                    education=PEOPLE["education"] + 1), "people", line_no=2, parents=[earlier])
    tests = DistributionChangesTestRecommender(pool).recommend(later)
    assert _bound(tests, "distribution_change") == [["income"]]
    assert set(_bound(tests, "feature_drift")[0]) == {"income", "is_north", "education"}
    change = next(test for test in tests if test.alias == "distribution_change")
    assert {entry["feature"] for entry in change.metadata["left_out"]} >= {"is_north", "education"}
    # Only classes changed: no two-sample test of numbers at all.
    coded = kit.state(PEOPLE.assign(is_north=1 - PEOPLE["is_north"]), "people", line_no=3, parents=[earlier])
    assert _bound(DistributionChangesTestRecommender(pool).recommend(coded), "distribution_change") == []


def test_missing_categories_for_a_part_that_lost_categories_and_never_for_a_measure(kit, pool):
    whole = kit.state(PEOPLE, "people", line_no=1)
    holdout = kit.state(PEOPLE.iloc[320:], "holdout", line_no=2, parents=[whole])
    # `.replace` made two regions vanish from the holdout, and the grades were rounded up.
    merged = PEOPLE.iloc[320:].replace({"region": {"east": "north", "west": "north"}}).assign(
        grade=lambda frame: frame["grade"].clip(lower=1.0))
    replaced = kit.state(merged, "holdout", line_no=3, parents=[holdout])
    features = _bound(CategoricalDataTestRecommender(pool).recommend(replaced), "missing_categories")
    assert features and all("region" in bound and "grade" not in bound for bound in features)


@pytest.mark.parametrize("value, kept", [
    (np.flatnonzero(PEOPLE["income"].to_numpy() > 30000), set()),      # row positions of other data
    (PEOPLE["region"].to_numpy(), {"missing_data", "mixed_capitalisation", "utf_8_encoding"}),  # classes
    (PEOPLE["education"].to_numpy(), set()),
], ids=["row positions", "text classes", "coded classes"])
def test_an_array_of_classes_or_row_positions_gets_no_test_of_repeats_or_values(kit, pool, value, kept):
    from ovix_vantrel.engine.implementations.test_recommenders import MixedDatatypesTestRecommender

    state = NumpyArrayState(line_no=2, value=value, names={"picked"})
    tests = _single_data_tests(state, pool) | {test.alias for test in MixedDatatypesTestRecommender(pool).recommend(state)}
    assert tests & {"duplicate_rows", "duplicate_ids", "outliers", "sparsity", "z_score", "unique_integers"} == set()
    assert kept <= tests


def test_a_duplicate_key_test_only_on_columns_that_key_the_rows(kit, pool):
    tests = GenericDatasetTestRecommender(pool).recommend(kit.state(PEOPLE, "people"))
    assert _bound(tests, "duplicate_ids") == [["person_id"]]


@pytest.mark.parametrize(("value", "expected"), [
    # Text labels: no number to find an outlier in.
    (pd.Series(RNG.choice(["bronze", "silver", "gold"], 60), name="tier"), {"outliers": False}),
    # One number column: its values repeat, which is no repeated row of a table.
    (pd.Series(RNG.integers(20, 60, 80).astype(float), name="age"), {"duplicate_rows": False}),
    (pd.DataFrame({"age": RNG.integers(20, 60, 80).astype(float)}), {"duplicate_rows": False}),
    # A table of two columns: its rows can repeat.
    (pd.DataFrame({"age": RNG.normal(40.0, 9.0, 80).round(), "tier": RNG.choice(["bronze", "gold"], 80)}),
     {"duplicate_rows": True}),
    # Numbers never given: no spread, rank or z-score to judge, while their absence is a finding.
    (pd.DataFrame({"age": [np.nan] * 40, "weight": [np.nan] * 39 + [70.0], "tier": ["gold"] * 40}),
     {"outliers": False, "z_score": False, "missing_data": True}),
    (pd.DataFrame({"age": [np.nan] * 39 + [30.0, 41.0]}), {"z_score": True}),
], ids=["text series", "number series", "one-column frame", "mixed table", "numbers never given",
        "two numbers given"])
def test_a_single_data_test_only_for_data_it_can_check(kit, pool, value, expected):
    tests = _single_data_tests(kit.state(value, "data"), pool)
    assert {alias: alias in tests for alias in expected} == expected


def test_data_without_rows_gets_no_test(kit, pool):
    recommenders = RecommenderRepository([GenericDatasetTestRecommender, UnivariateTestRecommender], pool)
    table = pd.DataFrame({"amount": RNG.normal(50.0, 9.0, 60), "shop": RNG.choice(["north", "east"], 60)})
    assert recommenders.recommend(kit.state(table, "orders"))
    assert recommenders.recommend(kit.state(table[table["amount"] > 1e9], "refunds")) == []
