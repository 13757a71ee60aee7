import math
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.engine.anomaly_detection.core.base_test import BaseTest
from ovix_vantrel.engine.anomaly_detection.detectors.univariate_tests import (
    DateRangeTest, DominantTypeTest, IQRTest, MADTest, MedianMADTest, MissingValuesTest, PositiveValueTest,
    TypeCheckTest, ZScoreTest)


@pytest.mark.parametrize("test_type", ["Anomaly", " anomaly", "", "regular"])
def test_unknown_test_type_is_refused(test_type):
    class Probe(BaseTest):
        def run_test(self, data):
            return {}

        def get_relevant_columns(self, data):
            return []

    with pytest.raises(ValueError, match=r"^test_type must be either 'anomaly' or 'regularity'$"):
        Probe(test_type)
    assert Probe("regularity").test_type == "regularity"


def test_a_test_without_column_choice_cannot_be_built():
    class Partial(BaseTest):
        def run_test(self, data):
            return {}

    with pytest.raises(TypeError):
        Partial("anomaly")


FIVE = pd.DataFrame({"x": [1, 2, 3, 4, 100]})


@pytest.mark.parametrize("test", [ZScoreTest(threshold=2.0), IQRTest(), MADTest(), MedianMADTest(), PositiveValueTest()],
                         ids=lambda test: type(test).__name__)
def test_decimal_values_are_tested_as_the_numbers_they_are(test):
    # What a database driver gives for a NUMERIC column: Decimal objects, a missing one as None.
    amounts = [12.5, 13.0, -1.25, 12.75, 13.5, 250.0, None, 12.0, 13.25]
    floats = pd.DataFrame({"amount": amounts, "name": list("abcdefghi")}, index=list("pqrstuvwx"))
    decimals = floats.assign(amount=[None if value is None else Decimal(str(value)) for value in amounts])
    given = decimals.copy()
    assert test.get_relevant_columns(decimals) == test.get_relevant_columns(floats) == ["amount"]
    expected, found = test.run_test(floats)["amount"], test.run_test(decimals)["amount"]
    assert found.keys() == expected.keys()
    for key, value in expected.items():
        if key == "outlier_values":
            assert [float(v) for v in found[key]] == value
        elif isinstance(value, float):
            assert found[key] == pytest.approx(value, nan_ok=True), key
        elif key not in ("z_scores", "p_values"):
            assert found[key] == value, key
    pd.testing.assert_frame_equal(decimals, given)


def test_outlier_tests_on_a_small_column():
    z = ZScoreTest().run_test(FIVE)["x"]
    assert list(z) == ["test", "mean", "std", "threshold", "lower_bound", "upper_bound", "outlier_indices",
                       "outlier_values", "outlier_count", "z_scores", "p_values"]
    assert z["mean"] == 22 and z["std"] == pytest.approx(43.6177, abs=1e-4)
    assert z["z_scores"][4] == pytest.approx(1.788, abs=1e-3) and z["outlier_count"] == 0
    assert (z["lower_bound"], z["upper_bound"]) == (pytest.approx(-108.853, abs=1e-3), pytest.approx(152.853, abs=1e-3))
    iqr = IQRTest().run_test(FIVE)["x"]
    assert list(iqr) == ["test", "q1", "q3", "iqr", "lower_bound", "upper_bound", "outlier_indices",
                         "outlier_values", "outlier_count"]
    assert (iqr["q1"], iqr["q3"], iqr["lower_bound"], iqr["upper_bound"]) == (2, 4, -1, 7)
    assert (iqr["outlier_indices"], iqr["outlier_values"]) == ([4], [100])
    mad = MADTest().run_test(FIVE)["x"]
    assert list(mad) == ["test", "median", "mad", "lower_bound", "upper_bound", "outlier_indices",
                         "outlier_values", "outlier_count"]
    assert (mad["median"], mad["mad"], mad["lower_bound"], mad["upper_bound"], mad["outlier_values"]) == (3, 1, 0, 6, [100])
    band = MedianMADTest().run_test(FIVE)["x"]
    assert list(band) == ["test", "test_type", "median", "mad", "pattern_detected", "lower_bound", "upper_bound",
                          "occurence"]
    assert band["mad"] == pytest.approx(1.4826, abs=1e-4) and band["lower_bound"] == pytest.approx(1.5174, abs=1e-4)
    assert band["pattern_detected"] is True and band["occurence"] == 1.0


def test_missing_values_are_skipped_by_the_mad_tests():
    frame = pd.DataFrame({"x": [1, 2, 3, 4, 100, np.nan]})
    mad = MADTest().run_test(frame)["x"]
    assert (mad["mad"], mad["outlier_values"]) == (1.0, [100.0])
    assert MedianMADTest().run_test(frame)["x"]["mad"] == pytest.approx(1.4826, abs=1e-4)


@pytest.mark.parametrize("test", [ZScoreTest(threshold=1.5), IQRTest(), MADTest()], ids=["z-score", "iqr", "mad"])
def test_a_nullable_integer_column_with_a_missing_entry_is_read_as_its_floats(test):
    # Counts read from a file with a blank cell come as pandas' nullable integers; a missing entry is no outlier.
    counts = pd.DataFrame({"x": pd.array([1, 2, 3, None, 4, 100], dtype="Int64")})
    result = test.run_test(counts)["x"]
    expected = test.run_test(counts.astype(float))["x"]
    assert (result["outlier_indices"], result["outlier_values"]) == ([5], [100])
    assert (result["lower_bound"], result["upper_bound"]) == (pytest.approx(expected["lower_bound"]),
                                                              pytest.approx(expected["upper_bound"]))


def test_the_iqr_test_reads_a_boolean_column_as_its_zeros_and_ones():
    # A flag column (a target of yes/no) is numeric to pandas, and every numeric column is tested.
    flags = pd.DataFrame({"x": [True, False, False, False, True, False, False, False]})
    result = IQRTest().run_test(flags)["x"]
    expected = IQRTest().run_test(flags.astype(float))["x"]
    assert (result["q1"], result["q3"], result["lower_bound"], result["upper_bound"]) == (
        expected["q1"], expected["q3"], expected["lower_bound"], expected["upper_bound"])
    assert (result["outlier_indices"], result["outlier_values"]) == ([0, 4], [True, True])


@pytest.mark.parametrize("values, expected", [([1, 1, 1, 2, 3], [2, 3]), ([5, 5, 5], [])])
def test_mad_of_zero_flags_everything_off_the_median(values, expected):
    assert MADTest().run_test(pd.DataFrame({"x": values}))["x"]["outlier_values"] == expected


def test_labels_not_positions_and_constant_or_single_columns():
    frame = pd.DataFrame({"x": [0.0, 50.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]}, index=list("abcdefghij"))
    assert ZScoreTest(threshold=2.0).run_test(frame)["x"]["outlier_indices"] == ["b"]
    constant = ZScoreTest().run_test(pd.DataFrame({"x": [2, 2, 2]}))["x"]
    assert all(math.isnan(v) for v in constant["z_scores"] + constant["p_values"]) and constant["outlier_count"] == 0
    assert ZScoreTest().run_test(pd.DataFrame({"x": [9.0]}))["x"]["outlier_count"] == 0
    spike = ZScoreTest().run_test(pd.DataFrame({"x": [0.0] * 99 + [1.0]}))["x"]
    assert spike["z_scores"][-1] > 9 and spike["p_values"][-1] == 0.0


def test_numeric_choice_and_frames_without_rows():
    frame = pd.DataFrame({"n": pd.Series([], dtype=float), "flag": pd.Series([], dtype=bool),
                          "text": pd.Series([], dtype=object)})
    for test in (ZScoreTest(), IQRTest(), MADTest(), MedianMADTest()):
        result = test.run_test(frame)
        assert list(result) == ["n", "flag"]
        assert result["n"].get("outlier_count", 0) == 0 and math.isnan(result["n"]["lower_bound"])


def test_date_range_window_and_bounds():
    dates = pd.to_datetime(["2000-01-01", "1970-01-08", "2029-12-24", "2029-12-25", None, "2000-01-01"])
    result = DateRangeTest().run_test(pd.DataFrame({"d": dates, "s": ["2000-01-01"] * 6}))
    assert list(result) == ["d"]
    d = result["d"]
    assert list(d) == ["test", "median_date", "lower_bound", "upper_bound", "outlier_indices", "outlier_values",
                       "outlier_count"]
    assert d["lower_bound"] == pd.Timestamp("1970-01-08") and d["upper_bound"] == pd.Timestamp("2029-12-24")
    assert (d["outlier_indices"], d["outlier_count"]) == ([3], 1)
    empty = DateRangeTest().run_test(pd.DataFrame({"d": pd.to_datetime([None, None])}))["d"]
    assert pd.isna(empty["median_date"]) and pd.isna(empty["lower_bound"]) and empty["outlier_count"] == 0
    assert DateRangeTest(test_type="regularity").test_type == "anomaly"


@pytest.mark.parametrize("values, expected", [
    (["a"] * 8 + [1, 2], ("str", 8, 80.0, True, ["str", "int"])),
    (["a"] * 7 + [1, 2], ("str", 7, 77.77777777777779, False, ["str", "int"])),
    ([1.0, np.nan, 3.0], ("float", 2, 100.0, True, ["float"])),
    ([None, np.nan], ("NoneType", 0, 0.0, False, ["NoneType"])),
])
def test_dominant_type(values, expected):
    column = DominantTypeTest().run_test(pd.DataFrame({"c": values}))["c"]
    assert list(column) == ["test", "test_type", "dominant_type", "dominant_type_count", "dominant_type_percentage",
                            "total_values", "pattern_detected", "occurence", "unique_types"]
    got = (column["dominant_type"], column["dominant_type_count"], column["dominant_type_percentage"],
           column["pattern_detected"], column["unique_types"])
    assert got == expected and column["occurence"] == column["dominant_type_percentage"]


@pytest.mark.parametrize("share", [80, 1.5, -0.1])
def test_dominant_type_refuses_a_share_outside_0_to_1(share):
    with pytest.raises(ValueError, match=f"^mostly_threshold must be a share between 0 and 1, got {share}$"):
        DominantTypeTest(mostly_threshold=share)


def test_dominant_type_of_a_table_without_rows_is_the_fixed_result():
    result = DominantTypeTest().run_test(pd.DataFrame({"a": pd.Series([], dtype=int)}))
    assert result["a"]["dominant_type"] == "NoneType" and result["a"]["total_values"] == 0


@pytest.mark.parametrize("values, expected", [
    (["a", 1, 2, 3], ("int", ["str", "int"], True, 0.75, "mixed-integer", 75.0)),
    ([1, 2.5], ("int", ["int", "float"], True, 0.5, "mixed-integer-float", 50.0)),
    ([None, np.nan], ("NoneType", ["NoneType"], False, 0, "empty", 0.0)),
    (pd.Categorical(["x", "y", "x"]), ("str", ["str"], False, 0.0, "categorical", 100.0)),
    # The first value's type is the rare one: the primary type's share is still that of the many.
    ([1] + ["a"] * 199, ("str", ["int", "str"], True, 0.995, "mixed-integer", 99.5)),
])
def test_type_check(values, expected):
    column = TypeCheckTest().run_test(pd.DataFrame({"c": pd.Series(values, dtype=None if isinstance(values, pd.Categorical) else object)}))["c"]
    assert list(column) == ["primary_type", "is_mixed_type", "unique_types", "mixed_percentage", "inferred_type",
                            "primary_type_percentage"]
    assert (column["primary_type"], column["unique_types"], column["is_mixed_type"], column["mixed_percentage"],
            column["inferred_type"], column["primary_type_percentage"]) == expected


def test_type_check_chooses_object_and_categorical_columns_only():
    frame = pd.DataFrame({"n": [1], "o": ["a"], "s": pd.Series(["a"], dtype="string"), "d": pd.to_datetime(["2020-01-01"])})
    assert TypeCheckTest().get_relevant_columns(frame) == ["o"]
    assert DominantTypeTest().run_test(frame)["d"]["dominant_type"] == "Timestamp"


@pytest.mark.parametrize("values, threshold, share, detected", [
    ([1] * 95 + [0] * 5, 0.95, 0.95, True),
    ([1] * 94 + [0] * 6, 0.95, 0.94, False),
    ([1.0] * 19 + [np.nan], 0.95, 0.95, True),
    ([-1, -2], 0.0, 0.0, True),
    ([True, False], 0.5, 0.5, True),
])
def test_positive_values(values, threshold, share, detected):
    column = PositiveValueTest(pattern_threshold=threshold).run_test(pd.DataFrame({"x": values}))["x"]
    assert list(column) == ["test", "test_type", "percentage_positive", "pattern_detected", "lower_bound",
                            "upper_bound", "occurence"]
    assert (column["percentage_positive"], column["pattern_detected"]) == (pytest.approx(share), detected)
    assert column["lower_bound"] == (0 if detected else None) and column["upper_bound"] is None


@pytest.mark.parametrize("threshold", [-0.1, 1.1, float("nan")])
def test_positive_value_threshold_is_checked(threshold):
    with pytest.raises(ValueError, match="^pattern_threshold must be between 0 and 1$"):
        PositiveValueTest(pattern_threshold=threshold)


@pytest.mark.parametrize("test_class", [ZScoreTest, MADTest])
@pytest.mark.parametrize("threshold", [float("nan"), float("inf"), -float("inf"), -4, "3", True])
def test_deviation_thresholds_that_would_disarm_the_test_are_refused(test_class, threshold):
    with pytest.raises(ValueError, match=r"^threshold must be a finite number of 0 or more, got "):
        test_class(threshold=threshold)


def test_missing_values():
    frame = pd.DataFrame({"full": [1, 2], "gap": ["a", None], "none": [np.nan, np.nan]})
    result = MissingValuesTest().run_test(frame)
    assert list(result["gap"]) == ["test", "test_type", "missing_count", "total_count", "no_missing_values",
                                   "pattern_detected", "occurence"]
    assert [(r["missing_count"], r["no_missing_values"], r["occurence"]) for r in result.values()] == [
        (0, True, 1.0), (1, False, 0.0), (2, False, 0.0)]
    empty = MissingValuesTest().run_test(frame.iloc[:0])
    assert all(r["no_missing_values"] and r["total_count"] == 0 for r in empty.values())


@pytest.mark.parametrize("values", [[], ["a"], ["a", 1, "b", 2.5, None, True, 1, pd.Timestamp(0), b"x", (1,)],
                                    [3] * 5 + ["z"]])
def test_native_type_codes_match_the_interpreter(values):
    from ovix_vantrel._native.value_types import value_type_codes

    codes, types = value_type_codes(values)
    assert [types[code] for code in codes] == [type(value) for value in values]
    assert types == list(dict.fromkeys(type(value) for value in values))


@pytest.mark.parametrize("values", [[0, 1] * 3 + [0] * 94, [7.0] * 50, [True] * 2 + [False] * 40, [0, 1, None] + [0] * 30])
def test_z_score_gives_a_constant_or_flag_column_no_bounds_and_no_outliers(values):
    result = ZScoreTest(threshold=2.0).run_test(pd.DataFrame({"flag": values}))["flag"]
    assert (result["lower_bound"], result["upper_bound"], result["outlier_count"]) == (None, None, 0)


@pytest.mark.parametrize("scale", [1.0, 1e300, 1e-300, 1e-310], ids=["ordinary", "huge", "tiny", "subnormal"])
def test_z_scores_of_any_magnitude_are_those_of_the_values_near_1(scale):
    values = np.random.default_rng(4).normal(0, 1, 200)
    values[[9, 90]] = [7.0, -8.0]
    values[3] = np.nan
    result = ZScoreTest().run_test(pd.DataFrame({"x": values * scale}))["x"]
    exponent = -math.frexp(scale)[1]
    near_one = pd.Series(np.ldexp(values * scale, exponent))  # what a power of two brings near 1, exactly
    mean, std = near_one.mean(), near_one.std()
    z = ((near_one - mean) / std).to_numpy()
    np.testing.assert_allclose(result["z_scores"], z, rtol=1e-12, equal_nan=True)
    assert (np.ldexp(result["mean"], exponent), np.ldexp(result["std"], exponent)) == (
        pytest.approx(mean, rel=1e-12), pytest.approx(std, rel=1e-12))
    assert result["outlier_indices"] == [9, 90]
