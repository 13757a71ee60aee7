"""Frames as users bring them from JSON and arrays: cells holding lists or mappings, integer column labels
beside text ones. Profiles and the duplicate-row scan measure them instead of failing."""

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core import projects
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.datasets.builders.simple_dataset_builder import DatasetError
from ovix_vantrel.core.db.models import DataFeatureProfile


def _snapshot(frame, name, **options):
    dataset = SimpleDatasetBuilder.datasets(training_features=frame, label="y", name=name)
    return projects.open(name).snapshots.create(name=name, dataset=dataset, model=None, **options)


def _records(snapshot, **arguments):
    _, issues, _ = snapshot.scan_duplicate_rows(**arguments)
    return sorted(zip(issues["record"], issues["value"]))


@pytest.fixture
def nested_cells():
    """Tags as lists, settings as mappings: rows 0, 2 and 4 agree everywhere, a mapping's key order aside."""
    return pd.DataFrame({
        "x": [1.0, 2.0, 1.0, 3.0, 1.0, 1.0],
        "tags": [["a", "b"], ["b"], ["a", "b"], None, ["a", "b"], ["b", "a"]],
        "settings": [{"k": 1, "m": [2]}, {}, {"m": [2], "k": 1}, {"k": 1}, {"k": 1, "m": [2]}, {"k": 1, "m": [2]}],
        "y": [0, 1, 0, 1, 0, 0],
    })


def test_rows_whose_lists_and_mappings_hold_equal_contents_are_duplicates(db, nested_cells):
    snapshot = _snapshot(nested_cells, "nested duplicates")
    assert _records(snapshot) == [('x=1.0, tags=["a", "b"], settings={"k": 1, "m": [2]}, y=0, duplicate_count=3', 3)]
    # Restricted to the list column, the order of a list's items still counts.
    assert [count for _, count in _records(snapshot, features=["tags"])] == [3]


@pytest.mark.parametrize("generate_data_profiles", [False, True])
def test_a_snapshot_profiles_columns_of_lists_and_mappings(db, nested_cells, generate_data_profiles):
    snapshot = _snapshot(nested_cells, f"nested profiles {generate_data_profiles}",
                         generate_data_profiles=generate_data_profiles)
    profiles = {row.feature: row for row in db.query(DataFeatureProfile).all()}
    if not generate_data_profiles:
        assert snapshot.id and not profiles
        return
    assert (profiles["tags"].distinct_values, profiles["tags"].num_missing_values) == (3, 1)
    assert (profiles["settings"].distinct_values, profiles["settings"].num_missing_values) == (3, 0)


def test_equal_length_lists_are_one_value_each_in_a_profile():
    frame = pd.DataFrame({"pair": [[1, 2], [1, 2], [3, 4]], "y": [0, 1, 0]})
    dataset = SimpleDatasetBuilder.datasets(training_features=frame, label="y", cat_col=["pair"],
                                            register_creation=False)
    profile = next(p for p in dataset.generate_data_profile().feature_profiles if p.feature == "pair")
    assert (profile.distinct_values, profile.missing_values) == (2, 0)


@pytest.mark.parametrize("features", [None, [0, "city", "y"], ["city", 1, 0, "y"]])
def test_integer_labels_beside_text_labels_are_compared(db, features):
    frame = pd.DataFrame({0: [1, 1, 2, 1], 1: [0.5, 0.5, 0.5, 0.5], "city": ["u", "u", "v", "u"],
                          "y": [0, 0, 1, 0]})
    snapshot = _snapshot(frame, f"mixed labels {features}")
    [(record, count)] = _records(snapshot, features=features)
    assert count == 3 and "0=1, " in record and "city=u" in record


@pytest.fixture
def tagged():
    """A number, tags as lists of text, a text category and a label."""
    rng = np.random.default_rng(3)
    rows = 60
    return pd.DataFrame({
        "x": rng.normal(size=rows),
        "tags": [list(rng.choice(["a", "b", "c"], size=rng.integers(1, 3))) for _ in range(rows)],
        "city": rng.choice(["Lyon", "Nice"], rows),
        "y": rng.integers(0, 2, rows),
    })


@pytest.mark.parametrize("call, error, message", [
    (lambda frame: SimpleDatasetBuilder.datasets(training_features=frame, label="y", cat_col=["city"],
                                                 cont_col=["x", "tags"], register_creation=False), DatasetError,
     r"^Continuous features must hold numbers; 'tags' hold\(s\) lists\. List them among the categorical features\.$"),
    (lambda frame: SimpleDatasetBuilder.datasets(training_features=frame, label="y", cat_col=[],
                                                 cont_col=["x", "tags", "city"], register_creation=False),
     DatasetError, r"^Continuous features must hold numbers; 'city' hold\(s\) text; 'tags' hold\(s\) lists\."),
    (lambda frame: projects.open("tagged").snapshots.create(
        name="tagged", model=None, dataset=SimpleDatasetBuilder.datasets(
            training_features=frame, label="y", cat_col=["city", "tags"], cont_col=["x"], name="tagged"),
    ).scan_target_leakage(categorical_categorical_measure="pearsons"), ValueError,
     r"the categorical columns 'city' hold text and 'tags' hold lists: choose a measure of categories"),
], ids=["continuous lists", "continuous lists and text", "measure of numbers"])
def test_a_column_of_lists_is_said_to_hold_lists(db, tagged, call, error, message):
    with pytest.raises(error, match=message):
        call(tagged)


def _cells_as_arrays(frame):
    """The frame with its list cells as NumPy arrays, as `toPandas()` brings a Spark array column."""
    return frame.assign(tags=[np.array(cell, dtype=object) if isinstance(cell, list) else cell for cell in frame["tags"]])


@pytest.mark.parametrize("scan, arguments", [("scan_missing_data", {"threshold": 0.0}),
                                             ("scan_sparsity", {"threshold": 0.0})])
def test_cells_holding_arrays_are_counted_as_cells_holding_lists(db, nested_cells, scan, arguments):
    outcomes = []
    for frame, name in ((nested_cells, "lists"), (_cells_as_arrays(nested_cells), "arrays")):
        _, issues, aggregates = getattr(_snapshot(frame, f"{scan} of {name}"), scan)(**arguments)
        outcomes.append((sorted(zip(issues["feature"].astype(str), issues["measure_value"])), aggregates.to_dict("records")))
    assert outcomes[1] == outcomes[0]
    if scan == "scan_missing_data":
        assert dict(outcomes[0][0])["tags"] == pytest.approx(1 / 6)
