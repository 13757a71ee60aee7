"""Child-versus-parent metrics: moments, mutual information, correlation structure, variation and
target-correlation tests."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from sklearn.feature_selection import mutual_info_classif, mutual_info_regression

from ovix_vantrel.engine.rca.data_diff.data_differential import DataDifferential as DD

NAN = np.nan


def standardised(values: np.ndarray) -> np.ndarray:
    centred = values - values.mean()
    return centred / centred.std(ddof=1)


def column_with(mean: float, cv: float, n: int, seed: int) -> np.ndarray:
    """n values whose sample mean and coefficient of variation are exactly the given ones."""
    return mean + mean * cv * standardised(np.random.default_rng(seed).normal(size=n))


def pair_with_correlation(r: float, n: int, seed: int) -> pd.DataFrame:
    """Two columns whose sample Pearson correlation is exactly r."""
    rng = np.random.default_rng(seed)
    x = standardised(rng.normal(size=n))
    noise = rng.normal(size=n)
    noise = standardised(noise - (noise @ x) / (x @ x) * x)
    return pd.DataFrame({"target": x, "feature": r * x + np.sqrt(1 - r * r) * noise})


# ---------------------------------------------------------------- moments
@pytest.mark.parametrize("values, expected", [
    ([4.0], [4.0, NAN, NAN, NAN]),
    ([NAN, NAN], [NAN, NAN, NAN, NAN]),
    ([1.0, 3.0, NAN], [2.0, 2.0, 0.0, 1.0]),
    ([5.0, 5.0, 5.0], [5.0, 0.0, NAN, NAN]),
])
def test_moments_of_small_columns(values, expected):
    table = DD.calc_moments(pd.DataFrame({"x": values, "t": ["a"] * len(values)}))
    assert list(table.columns) == ["mean", "var", "skew", "kurt"] and table.index.name == "feature"
    np.testing.assert_allclose(table.loc["x"].to_numpy(dtype=float), expected, atol=1e-12)


def test_moments_are_the_bias_corrected_statistics():
    x = np.random.default_rng(1).gamma(2.0, size=40)
    n = len(x)
    m2, m3, m4 = (np.mean((x - x.mean()) ** k) for k in (2, 3, 4))
    g1, g2 = m3 / m2 ** 1.5, m4 / m2 ** 2
    skew = np.sqrt(n * (n - 1)) / (n - 2) * g1
    kurt = ((n * n - 1) * g2 - 3 * (n - 1) ** 2) / ((n - 2) * (n - 3)) + 3
    table = DD.calc_moments(pd.DataFrame({"x": x, "target": x}), exclude_col="target")
    assert list(table.index) == ["x"]
    np.testing.assert_allclose(table.loc["x"].to_numpy(), [x.mean(), x.var(ddof=1), skew, kurt], rtol=1e-12)


@pytest.mark.parametrize("exclude_col, features", [
    ("t", ["a", "b"]), ("b", ["a", "t"]), ("name", ["a", "b", "t"]), ("ghost", ["a", "b", "t"]),
    ("", ["a", "b", "t"]), (None, ["a", "b", "t"]),
])
def test_exclude_col_removes_only_a_numeric_column(exclude_col, features):
    frame = pd.DataFrame({"a": [1, 2], "name": ["p", "q"], "b": [1.0, 2.0], "flag": [True, False], "t": [0, 1]})
    assert list(DD.calc_moments(frame, exclude_col).index) == features
    assert list(DD.calc_corr_matrix(frame, exclude_col).columns) == features


def test_moment_differences():
    child = pd.DataFrame({"x": [1.0, 2.0, 4.0], "only_child": [1.0, 2.0, 3.0]})
    parent = pd.DataFrame({"x": [1.0, 2.0, 3.0, 10.0], "only_parent": [1.0, 1.0, 2.0, 5.0]})
    diff = DD.diff_moments(child, parent)
    assert list(diff.index.names) == ["feature", "moment"] and list(diff.columns) == ["diff"]
    assert list(diff.index) == [(f, m) for f in ["only_child", "only_parent", "x"] for m in ["mean", "var", "skew", "kurt"]]
    assert diff.loc[("x", "mean"), "diff"] == pytest.approx(7 / 3 - 4)
    assert diff.loc["only_child", "diff"].isna().all() and diff.loc["only_parent", "diff"].isna().all()
    assert (DD.diff_moments(parent, parent)["diff"].dropna() == 0).all()


def test_moment_differences_with_empty_sides():
    parent = pd.DataFrame({"x": [1.0, 2.0], "y": [3.0, 5.0]})
    one_side = DD.diff_moments(pd.DataFrame(), parent)
    assert len(one_side) == 8 and one_side["diff"].isna().all()
    both = DD.diff_moments(pd.DataFrame(), pd.DataFrame(columns=["x"]))
    assert both.empty and list(both.index.names) == ["feature", "moment"] and list(both.columns) == ["diff"]
    no_numeric = DD.calc_moments(pd.DataFrame({"s": ["a", "b"]}))
    assert no_numeric.empty and list(no_numeric.columns) == ["mean", "var", "skew", "kurt"]


# ---------------------------------------------------------------- mutual information
@pytest.fixture
def labelled():
    rng = np.random.default_rng(5)
    x = rng.normal(size=120)
    return pd.DataFrame({"x": x, "noise": rng.normal(size=120), "label": (x > 0).astype(int)})


def test_numeric_labels_take_the_regression_estimate(labelled):
    mi = DD.calc_mi(labelled, label_col="label")
    assert mi.name == "MI" and list(mi.index) == ["x", "noise"]
    expected = mutual_info_regression(labelled[["x", "noise"]], labelled["label"], random_state=0)
    np.testing.assert_allclose(mi.to_numpy(), expected)
    assert mi["x"] > mi["noise"]


def test_text_labels_are_factorised_into_classes(labelled):
    words = labelled.assign(label=labelled["label"].map({0: "no", 1: "yes"}))
    expected = mutual_info_classif(labelled[["x", "noise"]], labelled["label"], random_state=0)
    np.testing.assert_allclose(DD.calc_mi(words, label_col="label").to_numpy(), expected)


def test_mi_uses_the_numeric_complete_rows(labelled):
    untidy = labelled.assign(city=["Oslo"] * 120)
    untidy.loc[[3, 4], "x"] = NAN
    untidy.loc[7, "label"] = NAN
    mi = DD.calc_mi(untidy, label_col="label")
    assert list(mi.index) == ["x", "noise"]
    complete = labelled.drop(index=[3, 4, 7])
    expected = mutual_info_regression(complete[["x", "noise"]], complete["label"], random_state=0)
    np.testing.assert_allclose(mi.to_numpy(), expected)


@pytest.mark.parametrize("frame", [
    pd.DataFrame(), pd.DataFrame({"label": [1, 2, 3, 4]}), pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0]}),
    pd.DataFrame({"name": ["a", "b", "c", "d"], "label": [1, 2, 3, 4]}),
])
def test_mi_without_features_or_label_is_empty(frame):
    mi = DD.calc_mi(frame, label_col="label")
    assert mi.empty and mi.name == "MI"


def test_mi_on_too_few_rows_is_undefined():
    mi = DD.calc_mi(pd.DataFrame({"x": [1.0, 2.0, 3.0], "label": [0, 1, 0]}), label_col="label")
    assert list(mi.index) == ["x"] and mi.isna().all()


def test_mi_differences_count_a_missing_side_as_zero(labelled):
    parent_mi = DD.calc_mi(labelled, label_col="label")
    diff = DD.diff_mi(labelled[["x", "label"]], labelled, label_col="label")
    assert diff.name == "mi_diff"
    assert diff["noise"] == pytest.approx(-parent_mi["noise"])
    assert diff["x"] == pytest.approx(DD.calc_mi(labelled[["x", "label"]], label_col="label")["x"] - parent_mi["x"])
    np.testing.assert_allclose(DD.diff_mi(labelled.iloc[:0], labelled, label_col="label").loc[["noise", "x"]],
                               -parent_mi.loc[["noise", "x"]])
    assert (DD.diff_mi(labelled, labelled, label_col="label") == 0).all()


@pytest.mark.parametrize("child_columns", [["x", "noise"], ["label"]], ids=["features split from labels", "labels alone"])
def test_a_side_that_cannot_measure_the_information_gives_no_difference(labelled, child_columns):
    # `X = frame.drop(columns="label")` and `y = frame["label"]` keep every feature's relation to the label;
    # counting the side without it as holding no information called that split a significant change.
    diff = DD.diff_mi(labelled[child_columns], labelled, label_col="label")
    assert sorted(diff.index) == ["noise", "x"] and diff.isna().all()


# ---------------------------------------------------------------- correlation structure
def test_correlation_metrics():
    rng = np.random.default_rng(2)
    parent = pd.DataFrame({"a": rng.normal(size=50), "b": rng.normal(size=50)})
    child = parent.assign(b=parent["a"] + 0.1 * parent["b"])
    diff = DD.diff_corr_matrix(child, parent)
    expected_cell = child.corr().loc["a", "b"] - parent.corr().loc["a", "b"]
    assert diff.loc["a", "b"] == pytest.approx(expected_cell)
    assert DD.compute_corr_avg_distance(child, parent) == pytest.approx(abs(expected_cell))
    assert DD.diff_corr_avg_distance(child, parent) == DD.calc_corr_avg_distance(child, parent)
    assert DD.diff_corr_det(child, parent) == pytest.approx(
        abs(np.linalg.det(child.corr()) - np.linalg.det(parent.corr())))
    assert isinstance(DD.diff_corr_det(child, parent), np.float64)


@pytest.mark.parametrize("child, parent, det_child, avg", [
    (pd.DataFrame({"a": [1.0, 2.0, 4.0]}), pd.DataFrame({"a": [1.0, 3.0, 2.0]}), 1.0, 0.0),
    (pd.DataFrame({"a": [1.0, 1.0, 1.0]}), pd.DataFrame({"a": [1.0, 3.0, 2.0]}), NAN, 0.0),
    (pd.DataFrame({"a": [1.0], "b": [2.0]}), pd.DataFrame({"a": [1.0, 3.0, 2.0], "b": [1.0, 2.0, 4.0]}), NAN, NAN),
    (pd.DataFrame({"a": [1.0, 2.0, 4.0], "c": [3.0, 1.0, 2.0]}),
     pd.DataFrame({"a": [1.0, 3.0, 2.0], "b": [1.0, 2.0, 4.0]}), None, NAN),
    (pd.DataFrame({"s": ["x", "y"]}), pd.DataFrame({"a": [1.0, 3.0], "b": [1.0, 2.0]}), NAN, 0.0),
    (pd.DataFrame(), pd.DataFrame({"a": [1.0, 3.0], "b": [1.0, 2.0]}), NAN, 0.0),
])
def test_correlation_edge_cases(child, parent, det_child, avg):
    if det_child is not None:
        np.testing.assert_equal(DD.calc_corr_det_val(child), det_child)
    np.testing.assert_equal(DD.compute_corr_avg_distance(child, parent), avg)


# ---------------------------------------------------------------- coefficient of variation
def test_cv_worked_example():
    child = pd.DataFrame({"x": column_with(10.0, 0.2, 51, 1), "target": np.arange(51)})
    parent = pd.DataFrame({"x": column_with(10.0, 0.1, 51, 2), "target": np.arange(51)})
    table = DD.diff_cv(child, parent, exclude_col="target")
    assert list(table.columns) == ["feature", "cv_parent", "cv_child", "cv_diff", "z_stat", "p_value", "significant_10"]
    row = table.iloc[0]
    assert list(table["feature"]) == ["x"]
    assert row["cv_diff"] == pytest.approx(0.1)
    # The logarithms' spread: 1/(2(n-1)) for the deviation and the squared coefficient over n for the mean,
    # each side's own.
    se = np.sqrt(1 / 100 + 0.2 ** 2 / 51 + 1 / 100 + 0.1 ** 2 / 51)
    assert row["z_stat"] == pytest.approx(np.log(2) / se, abs=1e-9)
    assert row["z_stat"] == pytest.approx(4.785405, abs=1e-6)
    assert row["p_value"] == pytest.approx(1.70643e-06, rel=1e-4)
    assert row["significant_10"] == 1 and isinstance(row["significant_10"], (int, np.integer))


@pytest.mark.parametrize("mean", [0.001, 0.05, 0.2, 1.0])
def test_random_subsets_of_a_column_keep_its_coefficient(mean):
    # A column whose mean lies near zero (a standardised one) gives each random subset a coefficient far
    # from the whole's (at a mean of 0.001: a thousand for the whole, from -1,600 to 57,000 for 40 subsets),
    # which a test of the spread alone called changed on most subsets.
    rng = np.random.default_rng(11)
    parent = pd.DataFrame({"x": standardised(rng.normal(size=1000)) + mean})
    flagged = sum(int(DD.diff_cv(parent.sample(frac=0.75, random_state=seed), parent)["significant_10"].sum())
                  for seed in range(40))
    assert flagged <= 4


def test_independent_samples_of_one_law_are_flagged_at_the_level():
    rng = np.random.default_rng(12)
    flagged = [int(DD.diff_cv(pd.DataFrame({"x": rng.normal(0.3, 1, 400)}),
                              pd.DataFrame({"x": rng.normal(0.3, 1, 800)}))["significant_10"].iloc[0])
               for _ in range(300)]
    assert 0.05 <= np.mean(flagged) <= 0.15


@pytest.mark.parametrize("child, parent, expected", [
    ([1.0, -1.0, 2.0, -2.0], [1.0, 2.0, 3.0], [0.5, NAN, NAN, NAN, 0]),            # child mean 0
    ([1.0, 2.0, 3.0], [4.0, 4.0, 4.0], [0.0, 0.5, NAN, NAN, 0]),                     # constant parent
    ([-1.0, -2.0, -3.0], [1.0, 2.0, 3.0], [0.5, -0.5, NAN, NAN, 0]),                 # negative mean
    ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], [0.5, 0.5, 0.0, 0.0, 0]),                     # identical
])
def test_cv_edge_cases(child, parent, expected):
    table = DD.diff_cv(pd.DataFrame({"x": child}), pd.DataFrame({"x": parent}))
    cv_parent, cv_child, cv_diff, z_stat, flag = expected
    row = table.iloc[0]
    np.testing.assert_allclose([row["cv_parent"], row["cv_child"], row["cv_diff"], row["z_stat"]],
                               [cv_parent, cv_child, cv_diff, z_stat], atol=1e-12)
    assert row["significant_10"] == flag
    if z_stat == 0.0:
        assert row["p_value"] == 1.0


def test_cv_columns_tested():
    child = pd.DataFrame({"b": [1.0, 2.0, 4.0], "a": [1, 2, 3], "solo": [1.0, NAN, NAN], "flag": [True, False, True],
                          "name": ["p", "q", "r"], "child_only": [1.0, 2.0, 3.0]})
    parent = child.drop(columns=["child_only"])
    assert list(DD.diff_cv(child, parent)["feature"]) == ["a", "b"]
    assert list(DD.diff_cv(child, parent, exclude_col="a")["feature"]) == ["b"]
    for empty in (pd.DataFrame(), pd.DataFrame(columns=["a"])):
        assert DD.diff_cv(empty, parent).shape == (0, 0)


# ---------------------------------------------------------------- target correlation
def test_fisher_worked_example():
    child, parent = pair_with_correlation(0.5, 28, 1), pair_with_correlation(0.2, 28, 2)
    table = DD.diff_target_corr_fisher(child, parent)
    assert table.index.name == "feature" and list(table.index) == ["feature"]
    assert list(table.columns) == ["child_corr", "parent_corr", "z_diff", "z_stat", "p_value", "n_child", "n_parent"]
    row = table.loc["feature"]
    np.testing.assert_allclose(row[["child_corr", "parent_corr", "z_diff", "z_stat", "p_value"]].to_numpy(dtype=float),
                               [0.5, 0.2, 0.346574, 1.225323, 0.220454], atol=1e-6)
    assert (row["n_child"], row["n_parent"]) == (28, 28)


def test_fisher_rows_and_their_absence():
    rng = np.random.default_rng(4)
    base = pd.DataFrame({"target": rng.normal(size=6), "noisy": rng.normal(size=6), "copy": np.arange(6.0),
                         "flat": np.ones(6), "name": list("abcdef")})
    base["copy"] = base["target"] * 2
    few = base.copy()
    few.loc[[0, 1, 2], "noisy"] = NAN
    table = DD.diff_target_corr_fisher(base, base.assign(flat=rng.normal(size=6)))
    assert list(table.index) == ["flat", "noisy"]  # perfect correlations and text columns never get a row
    assert table.loc["flat"][["child_corr", "z_diff", "z_stat", "p_value"]].isna().all()
    assert table.loc["noisy", "z_stat"] == 0 and table.loc["noisy", "p_value"] == 1.0
    assert "noisy" not in DD.diff_target_corr_fisher(few, base).index
    four = base.head(4)
    assert DD.diff_target_corr_fisher(four, four).loc["noisy", "n_child"] == 4
    assert DD.diff_target_corr_fisher(base, base.drop(columns=["target"])).shape == (0, 0)
    assert DD.diff_target_corr_fisher(base.head(0), base).shape == (0, 0)


def test_a_two_valued_text_target_is_coded_in_sorted_order():
    child, parent = pair_with_correlation(0.3, 40, 3), pair_with_correlation(0.6, 40, 4)
    for frame in (child, parent):
        frame["target"] = (frame["target"] > 0).astype(int)
    child_words, parent_words = (frame.assign(target=frame["target"].map({0: "<=50K", 1: ">50K"}))
                                 for frame in (child, parent))
    expected = DD.diff_target_corr_fisher(child, parent)
    assert expected.loc["feature", "child_corr"] > 0
    pd.testing.assert_frame_equal(DD.diff_target_corr_fisher(child_words, parent_words), expected)
