"""Pandas datasets on data that used to be misread: zoned dates, misnamed frames, stale prediction masks."""

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets import DatasetSegment
from ovix_vantrel.core.datasets.conditions import condition_mask
from ovix_vantrel.core.datasets.dataprofile import FeatureType
from ovix_vantrel.core.datasets.pandas import BiasPandasDataset, SimplePandasDataset


@pytest.fixture
def zoned():
    """Dates half an hour either side of midnight in Paris: 23:30 and 00:30 UTC the day before."""
    when = pd.to_datetime(["2021-01-01 00:30", "2021-01-01 23:30", None, "2021-01-03 12:00"]).tz_localize("Europe/Paris")
    features = pd.DataFrame({"when": when, "x": [1.0, 2.0, 3.0, 4.0]})
    return SimplePandasDataset(
        x_train=features, y_train=pd.Series([0, 1, 0, 1], name="y"), feature_names=["when", "x"],
        continuous_features=["x"], date_features=["when"], target_name="y",
    )


def test_zoned_date_column_is_profiled_in_its_own_zone(zoned):
    profile = {p.feature: p for p in zoned.generate_data_profile().feature_profiles}["when"]
    assert profile.type == FeatureType.Date and profile.missing_values == 1
    # Counted from midnight in Paris, as the column reads: 00:30 on 1 January is 18628 days and 30 minutes.
    assert profile.minimum == pd.Timestamp("2021-01-01 00:30").value
    assert profile.maximum == pd.Timestamp("2021-01-03 12:00").value
    grouped = zoned.generate_data_profile(group_by="y").feature_profiles
    assert {p.condition for p in grouped} == {'"y" = 0', '"y" = 1'}


@pytest.mark.parametrize(
    "condition, rows",
    [
        ("`when` < '2021-01-01 01:00'", [0]),
        ("`when` == '2021-01-01 23:30'", [1]),
        ("`when` >= '2021-01-02'", [3]),
        ("not `when` > '2021-01-01'", [2]),  # a missing date is in no range, so "not" takes it
        ("`when` < '2021-01-01T00:00Z'", [0]),  # a date with its own offset is compared as that instant
    ],
)
def test_date_conditions_read_a_plain_date_in_the_column_zone(zoned, condition, rows):
    assert np.flatnonzero(zoned.get_eval(DatasetSegment.ALL, condition)).tolist() == rows


def test_date_that_the_zone_skips_is_refused_with_the_condition():
    frame = pd.DataFrame({"when": pd.to_datetime(["2021-03-28 01:00"]).tz_localize("Europe/Paris")})
    with pytest.raises(ValueError, match="2021-03-28 02:30.*no single time in the zone Europe/Paris"):
        condition_mask(frame, "`when` < '2021-03-28 02:30'")


@pytest.mark.parametrize(
    "parts, message",
    [
        ({"x_train": pd.DataFrame({"b": [1], "a": [2]})}, "Column 0 of the training data is 'b' but feature name 0 is 'a'"),
        (
            {"x_train": pd.DataFrame({"a": [1], "b": [2]}), "x_valid": pd.DataFrame({"a": [1], "c": [2]})},
            "Column 1 of the validation data is 'c' but feature name 1 is 'b'",
        ),
        (
            {"x_train": pd.DataFrame({"a": [1], "b": [2]}), "x_test": pd.DataFrame({0: [1], 1: [2]})},
            "Column 0 of the test data is 0 but feature name 0 is 'a'",
        ),
    ],
)
def test_feature_names_must_be_the_frame_columns(parts, message):
    for make in (
        lambda: SimplePandasDataset(**parts, feature_names=["a", "b"], continuous_features=["a", "b"]),
        lambda: BiasPandasDataset(**parts, col={"features_col": ["a", "b"], "cat_col": [], "cont_col": ["a", "b"]}),
    ):
        with pytest.raises(ValueError, match=message):
            make()


@pytest.mark.parametrize(
    "subset, message",
    [((), "duplicate_features_subset is empty"), (["age", "nope"], r"no feature or target: \['nope'\]")],
)
def test_duplicate_check_says_what_is_wrong_with_the_subset(simple, subset, message):
    with pytest.raises(ValueError, match=message):
        list(simple.check_duplicate_row_violations(subset))


def _validation_frame(dataset, predictions):
    return dataset.features_validation.assign(label=dataset.target_validation, p=predictions)


@pytest.mark.parametrize("which", ["simple", "bias"])
def test_prediction_cache_reuses_validation_masks_only_for_the_validation_rows(which, request):
    dataset = request.getfixturevalue(which)
    condition = "`city` == 'Lyon'"
    dataset.filter_count(condition, DatasetSegment.VALIDATION)  # the validation split's mask: row 0 of 2
    extra = {"sex": dataset.protected_validation.tolist()} if which == "bias" else {}
    dataset.cache_predictions(_validation_frame(dataset, [5, 6]).assign(**extra), "p", "")
    cache = dataset.get_predictions_cache()
    assert cache.get_predicted(condition).tolist() == [5]

    # Another frame of the same length: its own rows answer, not the validation mask.
    other = pd.DataFrame({"city": ["Nice", "Lyon"], "label": [0, 1], "p": [7, 8]}).assign(**extra)
    dataset.cache_predictions(other, "p", "")
    assert cache.get_predicted(condition).tolist() == [8]
    # The validation rows once more: the validation mask fits them again.
    dataset.cache_predictions(_validation_frame(dataset, [5, 6]).assign(**extra), "p", "")
    assert cache.get_predicted(condition).tolist() == [5]
