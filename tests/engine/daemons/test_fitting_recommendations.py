"""Only tests that can mean something for their data are recommended: identifier checks on
identifier-like columns, comparisons of data with the data it was taken from, and no
row-duplicate checks on vectors of labels or predictions."""

from __future__ import annotations

from pathlib import Path

import pytest

from tests.engine.daemons.conftest import Extension

SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "house_prices.py"
COMPARISONS = {"ovix.feature_drift", "ovix.distribution_change", "ovix.missing_categories"}


@pytest.fixture(scope="module")
def scanned(tmp_path_factory):
    client = Extension(tmp_path_factory.mktemp("home"))
    try:
        yield client, client.scan_script(SCRIPT)
    finally:
        client.close()


def bound_names(record: dict) -> tuple:
    bound = record["content"]["metadata"]["parameters"]
    return tuple(bound[role]["names"][0] for role in ("dataset", "comparison_dataset") if role in bound)


def test_unique_integers_is_recommended_for_identifier_like_columns_and_holds_there(scanned):
    extension, records = scanned
    unique = [record for record in records if record["ovix_api"] == "ovix.unique_integers"]
    # Not for the distinct prices, areas and review texts, nor the arrays of them, nor an array of row
    # positions: its values are the rows' own numbers, unique by construction.
    assert {(bound_names(record), tuple(record["content"]["parameters"]["features"])) for record in unique} == {
        (("homes",), ("house_id",))}
    for record in unique:
        reply = extension.run_recommended(SCRIPT, record)
        assert reply["type"] == "test_result" and reply["result"]["result"]["issues"] == [], reply


def test_unnamed_arrays_are_compared_only_with_the_arrays_their_rows_were_taken_from(scanned):
    _, records = scanned
    compared = {bound_names(record) for record in records if record["ovix_api"] in COMPARISONS}
    # The residuals and the positions share a made-up "col1" with the predictions and the
    # features, and hold other values.
    assert compared == {("X_train", "X"), ("X_test", "X")}


def test_row_duplicate_checks_skip_vectors_of_labels_and_predictions(scanned):
    _, records = scanned
    checked = {bound_names(record)[0] for record in records if record["ovix_api"] == "ovix.duplicate_rows"}
    assert checked == {"homes", "X", "X_train", "X_test"}
