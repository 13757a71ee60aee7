"""The threshold guardian: the thresholds it reads from texts, the violations it collects, its error."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.engine.anomaly_detection.data_firewall import DataFirewall
from ovix_vantrel.engine.anomaly_detection.data_firewall.data_guardian import (
    BaseDataGuardian, DataValidationError, ThresholdGuardian)


def outlier_text(feature, low, high):
    return f"For feature '{feature}': Minimum threshold for outliers: {low}, Maximum threshold for outliers: {high}."


@pytest.mark.parametrize("text, thresholds", [
    (outlier_text("age", 18.5, 90.0), {"min": 18.5, "max": 90.0}),
    (outlier_text("age", 3, 250), {"min": 3.0, "max": 250.0}),
    # Whole numbers keep their sign, exponents stay one number, digits of names are no thresholds.
    (outlier_text("x2", -5, -1.5e-05), {"min": -5.0, "max": -1.5e-05}),
    (outlier_text("age_over_65", 1e+16, 2.5e+16), {"min": 1e16, "max": 2.5e16}),
    (outlier_text("between 1 and 2", 10, 20), {"min": 10.0, "max": 20.0}),
    ("Values between 10 and 20 are fine.", {"min": 10.0, "max": 20.0}),
    ("Keep values above 5.", {"max": 5.0}),
    ("Keep values below 3.", {"min": 3.0}),
    ("Nothing below or above 7.", {"min": 7.0, "max": 7.0}),
    ("Values between 10 and nothing else.", {}),
    ("minimum threshold 1, maximum threshold 9", {}),
    ("Minimum threshold 1, Maximum threshold 9", {"min": 1.0, "max": 9.0}),
    ("Minimum threshold: 1 only", {}),
    ("Minimum threshold: none, Maximum threshold: 9", {}),
    ("Values between a and b, below c, above d.", {}),
    ("Just 12 and 13 here.", {}),
    ("Feature 'below_average' has consistent type 'int'. No type-related issues detected.", {}),
    ("For feature 'q3': No outliers detected.", {}),
    ("Values between .5 and +2.5, or 007.", {"min": 0.5, "max": 2.5}),
])
def test_thresholds_read_from_texts(text, thresholds):
    assert ThresholdGuardian(pd.DataFrame())._parse_thresholds(text) == thresholds


AGES = {"age": outlier_text("age", 18.5, 90.0)}


@pytest.mark.parametrize("frame, recommendations, message", [
    (pd.DataFrame({"age": [18.5, 40, 90.0]}), AGES, None),
    (pd.DataFrame({"age": [18.5, np.nan, 90.0]}), AGES, None),
    (pd.DataFrame({"age": [17, 40]}), AGES,
     "Feature 'age' has values below the minimum threshold of 18.5: 1 row (row 0 holds 17)."),
    (pd.DataFrame({"age": [17, 95]}), AGES,
     "Feature 'age' has values below the minimum threshold of 18.5: 1 row (row 0 holds 17).\n"
     "Feature 'age' has values above the maximum threshold of 90.0: 1 row (row 1 holds 95)."),
    (pd.DataFrame({"a": [0, 300], "b": [2, 5]}),
     {"b": outlier_text("b", 3, 4), "a": outlier_text("a", 3, 250), "c": outlier_text("c", 0, 0)},
     "Feature 'b' has values below the minimum threshold of 3.0: 1 row (row 0 holds 2).\n"
     "Feature 'b' has values above the maximum threshold of 4.0: 1 row (row 1 holds 5).\n"
     "Feature 'a' has values below the minimum threshold of 3.0: 1 row (row 0 holds 0).\n"
     "Feature 'a' has values above the maximum threshold of 250.0: 1 row (row 1 holds 300).\n"
     "Feature 'c' is missing from the data, so its thresholds cannot be checked."),
    (pd.DataFrame({"tiny": [0.5]}), {"tiny": outlier_text("tiny", -1, 0.00001)},
     "Feature 'tiny' has values above the maximum threshold of 1e-05: 1 row (row 0 holds 0.5)."),
    # Labelled rows, counted beyond the first five, missing values never among them.
    (pd.DataFrame({"age": [95, np.nan, 17, 91, 92, 93, 94, 100, 99.5]}, index=list("abcdefghi")), AGES,
     "Feature 'age' has values below the minimum threshold of 18.5: 1 row (row 'c' holds 17.0).\n"
     "Feature 'age' has values above the maximum threshold of 90.0: 7 rows (row 'a' holds 95.0, row 'd' holds "
     "91.0, row 'e' holds 92.0, row 'f' holds 93.0, row 'g' holds 94.0, and 2 more)."),
    (pd.DataFrame({"age": [1000]}), {"age": "For feature 'age': No outliers detected."}, None),
    (pd.DataFrame({"age": [1000]}), {}, None),
])
def test_violations_and_the_error(frame, recommendations, message):
    guardian = ThresholdGuardian(frame)
    if message is None:
        assert guardian.apply_recommendations(recommendations) is None
        return
    with pytest.raises(DataValidationError) as raised:
        guardian.apply_recommendations(recommendations)
    assert str(raised.value) == f"Data validation failed:\n{message}"


MISSING = "Feature 'age' is missing from the data, so its thresholds cannot be checked."
EMPTY = "Feature 'age' has no values, so its thresholds cannot be checked."
REPEATED = "Feature 'age' names 2 columns of the data, so its thresholds cannot be checked."


@pytest.mark.parametrize("frame, message", [
    (pd.DataFrame({"income": [1e9]}), MISSING),
    (pd.DataFrame({"Age": [1e9]}), MISSING),
    (pd.DataFrame(), MISSING),
    (pd.DataFrame({"age": [np.nan, np.nan]}), EMPTY),
    (pd.DataFrame({"age": [None, None]}, dtype=object), EMPTY),
    (pd.DataFrame({"age": pd.array([pd.NA], dtype="Int64")}), EMPTY),
    (pd.DataFrame({"age": pd.Series([], dtype=float)}), EMPTY),
    # Two frames put side by side, each with its own "age": which of them the bounds hold for is no one's guess.
    (pd.DataFrame([[30, 1e9]], columns=["age", "age"]), REPEATED),
])
def test_a_guarded_column_that_is_absent_or_empty_is_refused_naming_it(frame, message):
    with pytest.raises(DataValidationError) as raised:
        ThresholdGuardian(frame).apply_recommendations(AGES)
    assert str(raised.value) == f"Data validation failed:\n{message}"


@pytest.mark.parametrize("values, shown", [
    (["a"], "'a'"),
    ([40, "meeting at 10", None], "'meeting at 10'"),
    (pd.Series(["x", "y"], dtype="category"), "'x'"),
    (pd.Series(["1", pd.NA, "zz"], dtype="string"), "'zz'"),
    (pd.to_datetime(["2024-01-02"]), "Timestamp('2024-01-02 00:00:00')"),
])
def test_values_that_are_not_numbers_fail_validation_naming_the_column(values, shown):
    guardian = ThresholdGuardian(pd.DataFrame({"age": [40] * len(values), "name": values}))
    with pytest.raises(DataValidationError) as raised:
        guardian.apply_recommendations({"age": outlier_text("age", 1, 50), "name": outlier_text("name", 1, 2)})
    assert str(raised.value) == ("Data validation failed:\nFeature 'name' has values that are not numbers "
                                 f"(such as {shown}), so its thresholds cannot be checked.")


def test_numbers_written_as_text_are_checked_as_numbers():
    guardian = ThresholdGuardian(pd.DataFrame({"age": ["20", None, "95.5"]}))
    with pytest.raises(DataValidationError, match="above the maximum threshold of 90.0"):
        guardian.apply_recommendations(AGES)


@pytest.mark.parametrize("text", [
    "Minimum threshold for outliers: abc",
    "For feature 'age': Minimum threshold for outliers: abc, Maximum threshold for outliers: 90.",
    "For feature 'age': Minimum threshold for outliers: 1 only",
    "maximum threshold: unknown",
])
def test_a_text_naming_a_threshold_without_a_readable_number_is_refused_naming_it(text):
    # The readable text of another feature does not let the unreadable one through, nor is any data checked.
    recommendations = {"height": outlier_text("height", 0, 1), "age": text}
    with pytest.raises(ValueError) as raised:
        ThresholdGuardian(pd.DataFrame({"age": [1000], "height": [5]})).apply_recommendations(recommendations)
    assert str(raised.value) == ("recommendations: the text for feature 'age' names a threshold but states no "
                                 f"number the guardian can read for it: {text!r}")


def test_guardian_errors_that_are_not_violations():
    guardian = ThresholdGuardian(pd.DataFrame({"name": ["a"], "age": [40]}))
    with pytest.raises(TypeError):
        guardian.apply_recommendations({"age": 42})
    with pytest.raises(AttributeError):
        guardian.apply_recommendations([outlier_text("age", 1, 2)])
    with pytest.raises(TypeError):
        BaseDataGuardian(pd.DataFrame())


def test_create_data_guardian_applies_to_the_firewall_table():
    table = pd.DataFrame({"age": [20, 30]})
    firewall = DataFirewall(table)
    guardian = firewall.create_data_guardian(ThresholdGuardian, {"age": outlier_text("age", 18, 65)})
    assert isinstance(guardian, ThresholdGuardian) and guardian.data is table
    with pytest.raises(DataValidationError):
        firewall.create_data_guardian(ThresholdGuardian, {"age": outlier_text("age", 25, 65)})
