import logging
import math

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.algorithms.decisiontree import (
    CorrelationIssueDecisionTree,
    ProxyIssueDecisionTree,
    SkewIssueDecisionTree,
)
from ovix_vantrel.core.measures import cramersv, pearsons, pointbiserial, rankbiserial


def skew_frame(priv_pos, priv_n, unpriv_pos, unpriv_n):
    protected = ["p"] * priv_n + ["u"] * unpriv_n
    target = [1] * priv_pos + [0] * (priv_n - priv_pos) + [1] * unpriv_pos + [0] * (unpriv_n - unpriv_pos)
    x = pd.DataFrame({"g": protected, "v": np.arange(len(protected), dtype=float)})
    return x, np.array(target)


@pytest.mark.parametrize(
    "counts, privileged, unprivileged, expected",
    [
        ((3, 4, 1, 4), "p", "u", 0.5),
        ((3, 4, 1, 4), "u", "p", 0.5),  # the difference is absolute
        ((3, 4, 0, 0), "p", "u", 0.75),  # rows of one group only: that group's share
        ((1, 2, 1, 1), "p", "u", 0.5),
        ((2, 4, 2, 4), "p", "u", 0.0),
    ],
)
def test_skew_scores(counts, privileged, unprivileged, expected):
    x, y = skew_frame(*counts)
    tree = SkewIssueDecisionTree(
        x=x, y=y, protected="g", privileged=privileged, unprivileged=unprivileged, positive_class=1, negative_class=0,
        build=False, categorical=["g"], continuous=["v"],
    )
    assert tree.score == pytest.approx(expected)


def test_skew_split_at_the_maximum_is_no_split_and_native_matches_python(monkeypatch):
    rng = np.random.default_rng(2)
    n = 400
    x = pd.DataFrame({"g": rng.choice(["a", "b"], n), "v": rng.normal(size=n), "w": rng.integers(0, 9, n).astype(float)})
    y = ((x["v"] > 0.3) & (x["g"] == "a")).astype(int).to_numpy()
    settings = dict(protected="g", threshold=0.6, categorical=["g"], continuous=["v", "w"], min_samples=10)
    probe = SkewIssueDecisionTree(x=x, y=y, build=False, **settings)
    assert probe.score_split_continuous(float(x["v"].max()), 1) == 0.0
    grown = []
    for native in (True, False):
        monkeypatch.setattr(SkewIssueDecisionTree, "native_split_search", native)
        tree = SkewIssueDecisionTree(x=x, y=y, **settings)
        grown.append({name: mask.sum() for name, mask in tree.get_all_segments().items()})
    assert grown[0] == grown[1] and len(grown[0]) > 1


def test_groups_and_classes_are_inferred_in_sorted_order():
    x = pd.DataFrame({"g": ["m", "f", "m", "f"], "v": [1.0, 2.0, 3.0, 4.0]})
    tree = SkewIssueDecisionTree(x=x, y=np.array(["yes", "no", "no", "yes"]), protected="g", build=False, continuous=["v"])
    assert (tree.unprivileged, tree.privileged) == ("f", "m")
    assert (tree.negative_class, tree.positive_class) == ("no", "yes")
    given = SkewIssueDecisionTree(x=pd.DataFrame({"g": [0, 1, 1], "v": [1.0, 2.0, 3.0]}), y=np.array([0, 1, 0]),
                                  protected="g", privileged=1, build=False, continuous=["v"])
    assert given.config["unprivileged"] == 0 and given.config["privileged"] == 1
    with pytest.raises(KeyError):
        SkewIssueDecisionTree(x=pd.DataFrame({"g": [1, 1, 1], "v": [1.0, 2.0, 3.0]}), y=np.array([0, 1, 0]), protected="g")


@pytest.mark.parametrize(
    "rows, min_samples, expected",
    [(1000, 2, 99), (100, 20, 4), (100, 30, 2), (10, 5, 1), (3, 2, 1)],
)
def test_quantile_levels(rows, min_samples, expected):
    x = pd.DataFrame({"g": np.arange(rows) % 2, "v": np.arange(rows, dtype=float)})
    tree = SkewIssueDecisionTree(x=x, y=np.arange(rows) % 3 == 0, protected="g", min_samples=min_samples, build=False,
                                 categorical=["g"], continuous=["v"])
    candidates = tree.continuous_candidates("v", x["v"].to_numpy())
    assert len(candidates) == expected
    if rows == 3:
        assert candidates == [1.0]  # the median


@pytest.mark.parametrize(
    "value, name",
    [(3, "`c` == 3"), (3.5, '`c` == "3.5"'), (-1, '`c` == "-1"'), (True, '`c` == True'), ("", '`c` == ""'),
     ("Sales and Marketing", '`c` == "Sales and Marketing"'), ('say "hi"', '`c` == "say \\"hi\\""')],
)
def test_multi_value_split_names(value, name):
    x = pd.DataFrame({"g": ["a", "b"] * 3, "c": [value] * 6, "v": np.arange(6, dtype=float)})
    tree = SkewIssueDecisionTree(x=x, y=np.array([1, 0, 1, 0, 0, 1]), protected="g", build=False, categorical=["g", "c"])
    child = tree.create_split_node(tree.mask, value, "==", SkewIssueDecisionTree, "c", quote_val=True)
    assert child.segment_name == name


def test_binary_split_names_are_unquoted_and_children_ordered():
    x = pd.DataFrame({"g": ["a", "b"] * 50, "v": np.arange(100, dtype=float)})
    y = (np.arange(100) >= 60).astype(int) * (np.arange(100) % 2 == 0)
    tree = SkewIssueDecisionTree(x=x, y=y, protected="g", privileged="a", threshold=0.9, max_depth=1,
                                 categorical=["g"], continuous=["v"], min_samples=5)
    names = list(tree.get_all_segments())
    assert len(names) == 2 and names[0].startswith("`v` <= ") and names[1].startswith("`v` > ")
    assert all(child.depth == 1 for child in tree.children)


def test_deep_trees_grow_without_the_interpreter_stack(depth_under_recursion_limit):
    m = 5000
    x = pd.DataFrame({"p": np.arange(m) % 2, "v": np.arange(m, dtype=float)})
    y = (np.arange(m) % 3 == 0).astype(int)
    depth = depth_under_recursion_limit(
        lambda: SkewIssueDecisionTree(x=x, y=y, protected="p", threshold=2.0, categorical=["p"], continuous=["v"]),
        120,
    )
    assert depth > 120


@pytest.mark.parametrize(
    "feature_kind, y_values, measure",
    [("continuous", [0, 1], pointbiserial), ("continuous", [0, 1, 2], rankbiserial), ("categorical", [0, 1], cramersv)],
)
def test_proxy_measure_choice(feature_kind, y_values, measure):
    rng = np.random.default_rng(0)
    x = pd.DataFrame({"p": rng.choice(y_values, 60), "f": rng.integers(0, 3, 60).astype(float)})
    kinds = {"continuous": ["f"]} if feature_kind == "continuous" else {"categorical": ["f", "p"]}
    tree = ProxyIssueDecisionTree(x=x, y=x["p"].to_numpy(), protected="p", score_feature="f", build=False, **kinds)
    assert tree.score_measure is measure


def test_proxy_part_needs_more_than_min_samples_and_one_row_sides_score_zero():
    x = pd.DataFrame({"p": [0, 1] * 10, "c": ["a"] * 5 + ["b"] * 15, "f": np.arange(20, dtype=float)})
    y = x["p"].to_numpy()
    tree = ProxyIssueDecisionTree(x=x, y=y, protected="p", score_feature="f", categorical=["c", "p"], continuous=["f"],
                                  min_samples=5, build=False)
    calls = []
    original = tree.score_measure
    tree.score_measure = lambda a, b: calls.append(len(a)) or original(a, b)
    tree.score_split_categorical(1)
    assert calls == [15]  # the part of exactly min_samples rows does not count
    calls.clear()
    assert tree.score_split_continuous(0.0, 2) == 0.0 and calls == []


def test_correlation_tree_difference_and_measure_carry_to_children():
    rng = np.random.default_rng(4)
    n = 300
    g = rng.choice(["a", "b"], n)
    f = rng.normal(size=n)
    t = np.where(g == "a", f, -f) + rng.normal(scale=0.1, size=n)
    x = pd.DataFrame({"g": g, "f": f, "w": rng.normal(size=n)})
    tree = CorrelationIssueDecisionTree(x=x, y=t, protected="g", privileged="a", unprivileged="b", score_feature="f",
                                        target_continuous=True, categorical=["g"], continuous=["f", "w"], threshold=5.0,
                                        min_samples=40, max_depth=2)
    assert tree.score_measure is pearsons
    assert tree.score == pytest.approx(abs(np.corrcoef(t[g == "a"], f[g == "a"])[0, 1] - np.corrcoef(t[g == "b"], f[g == "b"])[0, 1]))
    assert tree.children and all(child.target_continuous and child.score_measure is pearsons for child in tree.children)
    swapped = CorrelationIssueDecisionTree(x=x, y=t, protected="g", privileged="b", unprivileged="a", score_feature="f",
                                           target_continuous=True, categorical=["g"], continuous=["f", "w"], build=False)
    assert swapped.score == pytest.approx(tree.score)


def test_valid_segments_by_threshold_and_issue_listing():
    x, y = skew_frame(3, 4, 1, 4)
    at = SkewIssueDecisionTree(x=x, y=y, protected="g", privileged="p", unprivileged="u", positive_class=1,
                               negative_class=0, threshold=0.5, build=False, categorical=["g"], continuous=["v"])
    assert not at.is_valid_segment() and not at.isleaf()
    above = SkewIssueDecisionTree(x=x, y=y, protected="g", privileged="p", unprivileged="u", positive_class=1,
                                  negative_class=0, threshold=0.4, categorical=["g"], continuous=["v"])
    assert above.get_segments().keys() == {"all"}
    assert dict(above.get_issue_segments_by_feature()) == {"g": ["all"], "v": ["all"]}


def test_debug_lines_of_a_skew_split(caplog):
    x, y = skew_frame(3, 4, 1, 4)
    tree = SkewIssueDecisionTree(x=x, y=y, protected="g", privileged="p", unprivileged="u", positive_class=1,
                                 negative_class=0, build=False, categorical=["g"], continuous=["v"])
    with caplog.at_level(logging.DEBUG):
        tree.score_split_continuous(3.5, 1)
    lines = [record.getMessage() for record in caplog.records if record.getMessage().startswith("Scoring for split")]
    assert lines == ["Scoring for split at feature v at value 3.5 is 0.75", "Scoring for split at feature v at value 3.5 is 0.25"]
    assert not math.isnan(tree.score)
