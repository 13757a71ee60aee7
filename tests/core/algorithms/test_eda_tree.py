import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from ovix_vantrel.core.algorithms.eda_decisiontree import OvixEDADecisionTree

CAT_SETS = {
    "size": {"small", "large"},
    "colour": {"red", "green", "blue", "grey"},
    "grade": {"A", "B", "C", "D", "E"},
}


@pytest.fixture
def naming_tree():
    x = pd.DataFrame({"size": ["small"] * 4, "colour": ["red"] * 4, "grade": ["A"] * 4, "city": ["Lyon"] * 4,
                      "age": [1.0, 2.0, 3.0, 4.0], "hours per week": [1.0, 2.0, 3.0, 4.0]})
    return OvixEDADecisionTree(
        x=x, y=np.array([0.0, 1.0, 0.0, 1.0]), build=False, cat_sets=CAT_SETS,
        categorical=["size", "colour", "grade", "city"], continuous=["age", "hours per week"],
    )


@pytest.mark.parametrize(
    "name, simplified",
    [
        ('age <= 50.0 and size == "small" and age > 35.5 and age <= 45.25', '35.5 < age <= 45.25 and size == "small"'),
        ("age > 30 and age > 41.5", "age > 41.5"),
        ("age <= 40", "age <= 40.0"),
        ('size == "small" and size != "large"', 'size == "small"'),
        ('city == "New York" and city != "Lyon"', 'city == "New York"'),
        ('size != "large"', 'size == "small"'),
        ('colour != "red"', 'colour != "red"'),
        ('colour != "red" and colour != "green"', 'not colour in ["green", "red"]'),
        ('colour != "red" and colour != "green" and colour != "blue"', 'colour == "grey"'),
        ('grade != "A" and grade != "B" and grade != "C"', 'grade in ["D", "E"]'),
        ('city != "Lyon" and city != "Oslo"', 'not city in ["Lyon", "Oslo"]'),
        ('city == "Sales and Marketing" and age <= 3', 'age <= 3.0 and city == "Sales and Marketing"'),
        ('city == "O\\"Neil" and age > 1e-05', 'age > 1e-05 and city == "O\\"Neil"'),
        ("hours per week <= 40.5 and hours per week > 20", "20.0 < hours per week <= 40.5"),
    ],
)
def test_segment_name_simplification(naming_tree, name, simplified):
    assert naming_tree.simplify_segment_name(name) == simplified


def test_is_valid_segment_at_the_threshold():
    x = pd.DataFrame({"c": ["a"] * 10})
    tree = OvixEDADecisionTree(x=x, y=np.arange(10.0), categorical=["c"], build=False, min_samples=10)
    for significance, valid in ((0.05, False), (0.049, True), (math.nan, False)):
        tree.significance = significance
        assert tree.is_valid_segment() is valid


def shifted_frame(n=600, seed=0):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"sex": rng.choice(["f", "m"], n), "age": rng.integers(18, 80, n).astype(float)})
    y = rng.normal(size=n) + np.where((x["sex"] == "f") & (x["age"] > 50), 3.0, 0.0)
    return x, y


def test_demographic_summary_columns_order_and_consolidation():
    x, y = shifted_frame()
    tree = OvixEDADecisionTree(x=x, y=y, categorical=["sex"], continuous=["age"], min_samples=30)
    plain = tree.get_demographic_summary(False)
    assert list(plain.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"]
    assert list(plain.index) == list(range(len(plain)))
    assert list(plain["distance"]) == sorted(plain["distance"], reverse=True)
    assert all(plain["sample_size"][k] == plain["segment_mask"][k].sum() for k in range(len(plain)))
    merged = tree.get_demographic_summary()
    assert list(merged.index) == list(range(len(merged))) and len(merged) <= len(plain)
    top = merged["segment_mask"][0]
    hot = ((x["sex"] == "f") & (x["age"] > 50)).to_numpy()
    assert hot[top].mean() > 0.9


def test_equal_masks_keep_one_and_nested_segments_drop_against_their_container():
    x, y = shifted_frame()
    tree = OvixEDADecisionTree(x=x, y=y, categorical=["sex"], continuous=["age"], build=False)
    mask = (x["sex"] == "f").to_numpy()
    inner = mask & (np.arange(len(mask)) % 2 == 0)
    summary = pd.DataFrame({"segment": ["a", "b", "c"], "sample_size": [mask.sum(), mask.sum(), inner.sum()],
                            "distance": [0.5, 0.5, 0.4], "pvalue": [0.0, 0.0, 0.0], "segment_mask": [mask, mask.copy(), inner]})
    kept = tree._consolidate_segments(np.asarray(y), {"a": mask, "b": mask.copy(), "c": inner}, summary)
    assert list(kept["segment"]) == ["a"]


def test_a_split_without_two_rows_a_side_is_no_split():
    x = pd.DataFrame({"c": ["a"] * 9 + ["b"]})
    tree = OvixEDADecisionTree(x=x, y=np.r_[np.zeros(9), 5.0], categorical=["c"], min_samples=1)
    assert tree.children == [] and tree.score_split_categorical("b", 0) == 0.0


def test_nan_side_distances():
    x = pd.DataFrame({"c": ["a", "a", "b", "b"]})
    answers = iter([(math.nan, 1.0), (0.3, 1.0)])
    tree = OvixEDADecisionTree(x=x, y=np.arange(4.0), categorical=["c"], build=False,
                               distance_metric=lambda a, b: (0.0, 1.0))
    tree.distance_metric = lambda a, b: next(answers)
    assert tree.score_split_categorical("a", 0) == 0.3
    answers = iter([(0.3, 1.0), (math.nan, 1.0)])
    assert math.isnan(tree.score_split_categorical("a", 0))


def test_deep_exploratory_tree_grows_without_the_interpreter_stack(depth_under_recursion_limit):
    n = 600
    x = pd.DataFrame({"v": np.arange(n, dtype=float)})
    # Every split peels a few rows off one end, so the tree is a chain far deeper than the limit.
    depth = depth_under_recursion_limit(
        lambda: OvixEDADecisionTree(x=x, y=np.arange(n, dtype=float), continuous=["v"], categorical=[""],
                                    distance_metric=lambda reference, side: (float(side.max()), 0.0)),
        150,
    )
    assert depth > 150


def test_default_distance_is_the_two_sample_ks_test():
    x, y = shifted_frame(200)
    tree = OvixEDADecisionTree(x=x, y=y, categorical=["sex"], continuous=["age"], build=False)
    side = (x["sex"] == "f").to_numpy()
    statistic, pvalue = stats.ks_2samp(y, y[side])
    assert tree.score_segment(side) == (pytest.approx(statistic), pytest.approx(pvalue))
    assert tree.score == 0.0 and tree.significance == 1.0


def test_native_ks_grows_the_scipy_tree(monkeypatch):
    x, y = shifted_frame(500, seed=3)
    summaries = []
    for native in (True, False):
        monkeypatch.setattr(OvixEDADecisionTree, "native_split_search", native)
        tree = OvixEDADecisionTree(x=x, y=y, categorical=["sex"], continuous=["age"], min_samples=25)
        summaries.append(tree.get_demographic_summary(False))
    assert list(summaries[0]["segment"]) == list(summaries[1]["segment"]) and len(summaries[0]) > 1
    np.testing.assert_allclose(summaries[0]["distance"], summaries[1]["distance"], rtol=0, atol=1e-15)
    np.testing.assert_allclose(summaries[0]["pvalue"], summaries[1]["pvalue"], rtol=1e-9, atol=1e-15)
