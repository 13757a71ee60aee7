"""The scorer trees: proxy, correlation gap, positive-rate skew, concept drift and the two drift trees,
their scores, split rules and titles, the package's public names, and the native column sweeps
against the one-call-per-candidate path on the same data."""

import gc
import math
import weakref

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import ovix_vantrel.core.algorithms as algorithms
from ovix_vantrel.core.algorithms.abstract_decision_tree import TreeNode, combine_sides
from ovix_vantrel.core.algorithms.bias_decision_trees import (
    OvixCorrelationDecisionTree,
    OvixProxyDecisionTree,
    OvixSkewDecisionTree,
)
from ovix_vantrel.core.algorithms.concept_drift_decision_tree import OvixConceptDriftDecisionTree
from ovix_vantrel.core.algorithms.drift_dataset_decision_tree import OvixDriftDecisionTree as DatasetDriftTree
from ovix_vantrel.core.algorithms.drift_decision_tree import OvixDriftDecisionTree
from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.measures import (
    Measure,
    cramersv,
    earth_mover_distance,
    jensen_shannon,
    jensen_shannon_distance,
    kl_divergence,
    kolmogorov_smirnov,
    pointbiserial,
    psi,
    rankbiserial,
)

from .conftest import make_dataset

ALL = np.ones


def params(**kwargs):
    values = dict(protected="sex", privileged="M", unprivileged="F", positive_outcome_label=1, negative_outcome_label=0)
    values.update(kwargs)
    return BiasParams(**values)


# ---------------------------------------------------------------------------------- package


def test_public_names_and_aliases():
    assert algorithms.__all__ == [
        "OvixDriftDecisionTreeDataset",
        "OvixDriftDecisionTreePandas",
        "OvixMetricDecisionTreeDataset",
        "OvixMetricDecisionTreePandas",
        "OvixConceptDriftDecisionTree",
        "OvixCorrelationDecisionTree",
        "OvixProxyDecisionTree",
        "OvixSkewDecisionTree",
    ]
    assert algorithms.OvixDriftDecisionTreePandas is OvixDriftDecisionTree
    assert algorithms.OvixDriftDecisionTreeDataset is DatasetDriftTree
    assert OvixDriftDecisionTree.__name__ == DatasetDriftTree.__name__ and OvixDriftDecisionTree is not DatasetDriftTree
    for bare in ("OvixDriftDecisionTree", "OvixMetricDecisionTree", "SegmentSummary"):
        assert not hasattr(algorithms, bare)


@pytest.mark.parametrize(
    ("make", "title"),
    [
        (lambda x, y: OvixProxyDecisionTree(x, y, "zip_code", params(protected="gender")), "Proxy RCA Decision Tree gender/zip_code"),
        (lambda x, y: OvixCorrelationDecisionTree(x[["sex", "age"]].set_axis(["sex", 7], axis=1), y, 7, params()), "Correlation RCA Decision Tree 7"),
        (lambda x, y: OvixSkewDecisionTree(x, y, "zip_code", params()), "Skew RCA Decision Tree zip_code"),
        (lambda x, y: OvixDriftDecisionTree(x, x, "age"), "Feature [age] Drift RCA Decision Tree"),
        (lambda x, y: OvixConceptDriftDecisionTree(x.assign(t=1), x.assign(t=0), "age", "t"), "Concept Drift for feature age RCA Decision Tree"),
    ],
)
def test_titles(make, title):
    x = pd.DataFrame({"sex": ["M", "F", "M", "F"], "zip_code": [1.0, 2.0, 3.0, 4.0]}).rename(columns={"zip_code": "zip_code"})
    x["age"] = [20.0, 30.0, 40.0, 50.0]
    x["gender"] = x["sex"]
    tree = make(x, pd.DataFrame({"t": [1, 0, 1, 0]}))
    assert tree.get_title() == title
    assert f'label="{title}"' in tree.as_dot()


# ---------------------------------------------------------------------------------- proxy and correlation


def fairness_frame(n=400, seed=3):
    rng = np.random.default_rng(seed)
    sex = rng.choice(["F", "M"], n)
    region = rng.choice(["north", "south", "east"], n)
    income = rng.normal(50, 10, n) + np.where((sex == "M") & (region == "north"), 15, 0)
    age = rng.integers(18, 70, n).astype(float)
    target = (rng.random(n) < np.where((sex == "F") & (age > 40), 0.8, 0.3)).astype(int)
    return pd.DataFrame({"sex": sex, "region": region, "income": income, "age": age}), pd.DataFrame({"target": target})


@pytest.mark.parametrize(
    ("score_feature", "categorical", "protected_values", "expected"),
    [
        ("region", ["sex", "region"], None, cramersv),
        ("region", ["region"], [0.1, 0.2, 0.3, 0.4], rankbiserial),
        ("sex", ["sex"], [0.1, 0.2, 0.3, 0.4], pointbiserial),
        ("income", ["sex", "region"], None, pointbiserial),
        ("income", ["sex", "region", "grade"], "grade", rankbiserial),
    ],
)
def test_proxy_measure_choice(score_feature, categorical, protected_values, expected):
    x, _ = fairness_frame()
    protected = "sex"
    if isinstance(protected_values, list):
        protected = "level"
        x["level"] = np.resize(protected_values, len(x))
    elif protected_values == "grade":
        protected = "grade"
        x["grade"] = np.resize([1, 2, 3], len(x))
    continuous = [c for c in x.columns if c not in categorical]
    tree = OvixProxyDecisionTree(x, x[[protected]], score_feature, params(protected=protected), categorical=categorical, continuous=continuous)
    assert tree.measure is expected


def test_proxy_scores_split_rules_and_split_features():
    x, _ = fairness_frame()
    x["flag"] = (x["sex"] == "M").astype(int)
    tree = OvixProxyDecisionTree(x, x[["flag"]], "income", params(protected="flag"), categorical=["region", "sex", "flag"], continuous=["income", "age"])
    assert not tree.is_split_feature("flag") and not tree.is_split_feature("income") and tree.is_split_feature("region")
    root = TreeNode(ALL(len(x), dtype=bool))
    expected = abs(pointbiserial(x["flag"].to_numpy(), x["income"].to_numpy()).value)
    assert tree.calculate_score(root) == pytest.approx(expected)
    constant = OvixProxyDecisionTree(x.assign(flag=1), x.assign(flag=1)[["flag"]], "income", params(protected="flag"), categorical=["region", "sex", "flag"], continuous=["income", "age"])
    assert constant.calculate_score(root) is None
    # A side of one row voids the split, whatever min_samples says.
    lonely = x.index == 0
    tree.min_samples = 0
    assert tree.score_split(root, "age", lambda values, value: lonely, None, "==") is None


def test_negative_associations_score_their_size():
    x = pd.DataFrame({"a": [1.0, 2.0, 3.0], "p": [0, 1, 0]})
    tree = OvixProxyDecisionTree(x, x[["p"]], "a", params(protected="p"), cont_cont_measure=lambda u, v: Measure("m", -0.7), binary_cont_measure=lambda u, v: Measure("m", -0.7), categorical=["p"], continuous=["a"])
    assert tree.calculate_score(TreeNode(ALL(3, dtype=bool))) == pytest.approx(0.7)


@pytest.mark.parametrize(
    ("num_lhs", "num_rhs", "left", "right", "min_samples", "maximize", "expected"),
    [
        (3, 40, 0.9, 0.1, 5, True, 0.1),
        (40, 3, 0.1, 0.9, 5, True, 0.1),
        (10, 20, 0.2, 0.7, 50, True, 0.7),
        (10, 20, 0.2, 0.7, 50, False, 0.2),
        (10, 20, 0.5, 0.5, 5, True, 0.5),
        (10, 20, None, 0.4, 5, True, 0.4),
        (10, 20, 0.4, None, 5, True, 0.4),
        (4, 30, None, 0.3, 10, True, 0.3),
    ],
)
def test_side_scores_combine(num_lhs, num_rhs, left, right, min_samples, maximize, expected):
    assert combine_sides(num_lhs, num_rhs, left, right, min_samples, maximize) == expected


def test_nan_sides_keep_the_left_score():
    assert math.isnan(combine_sides(10, 10, float("nan"), 0.4, 2))
    assert combine_sides(10, 10, 0.4, float("nan"), 2) == 0.4


def test_correlation_gap():
    x, y = fairness_frame()
    tree = OvixCorrelationDecisionTree(x, y, "income", params(), categorical=["sex", "region"], continuous=["income", "age"])
    assert tree.measure is pointbiserial and not tree.is_split_feature("income") and tree.is_split_feature("sex")
    root = TreeNode(ALL(len(x), dtype=bool))
    men, women = (x["sex"] == "M").to_numpy(), (x["sex"] == "F").to_numpy()
    target, income = y["target"].to_numpy(), x["income"].to_numpy()
    gap = abs(pointbiserial(target[men], income[men]).value - pointbiserial(target[women], income[women]).value)
    assert tree.calculate_score(root) == pytest.approx(gap)
    # A split on the protected column leaves each side one group: both sides' gaps are NaN.
    assert math.isnan(tree.score_split_categorical(root, "M", "sex"))
    categorical_target = OvixCorrelationDecisionTree(x, y, "region", params(), categorical=["sex", "region"], continuous=["income", "age"])
    assert categorical_target.measure is cramersv


# ---------------------------------------------------------------------------------- skew


@pytest.mark.parametrize(
    ("sex", "target", "expected"),
    [
        (["M"] * 5, [1, 1, 1, 1, 0], 0.8),
        (["F"] * 5, [1, 1, 1, 1, 0], 0.8),
        (["X"] * 4, [1, 1, 0, 0], 0.0),
        (["F", "F", "F", "F", "M", "M", "M", "M"], [1, 1, 1, 0, 1, 0, 0, 0], 0.5),
        (["M", "M", "M", "M", "F", "F", "F", "F"], [1, 0, 0, 0, 1, 1, 1, 0], 0.5),
    ],
)
def test_skew_scores(sex, target, expected):
    x = pd.DataFrame({"sex": sex, "v": np.arange(len(sex), dtype=float)})
    tree = OvixSkewDecisionTree(x, pd.DataFrame({"t": target}), "v", params(), categorical=["sex"], continuous=["v"])
    assert tree.calculate_score(TreeNode(ALL(len(sex), dtype=bool))) == pytest.approx(expected)
    assert not tree.is_split_feature("v") and tree.is_split_feature("sex")


def test_skew_with_a_label_that_matches_nothing_is_zero():
    x = pd.DataFrame({"sex": ["M", "F"] * 4, "v": np.arange(8.0)})
    tree = OvixSkewDecisionTree(x, pd.DataFrame({"t": [1, 0] * 4}), "v", params(positive_outcome_label="yes"), categorical=["sex"], continuous=["v"])
    assert tree.calculate_score(TreeNode(ALL(8, dtype=bool))) == 0.0


# ---------------------------------------------------------------------------------- concept drift


@pytest.fixture
def concept_tree():
    x = pd.DataFrame({"f": ["a", "a", "b", "c"], "t": [0, 0, 1, 1], "g": [1.0, 2.0, 3.0, 4.0]})
    return OvixConceptDriftDecisionTree(x, x, "f", "t", categorical=["f", "t"], continuous=["g"])


def test_concept_defaults_and_split_features(concept_tree):
    tree = concept_tree
    assert (tree.measure, tree.threshold, tree.min_samples, tree.max_depth, tree.maximize, tree.find_most_granular, tree.number_of_bins) == (
        kl_divergence, 0.5, 2, -1, True, False, 10,
    )
    assert tree.disjoint_mask and not tree.is_split_feature("f") and not tree.is_split_feature("t") and tree.is_split_feature("g")


def test_counting_and_conditional_tables(concept_tree):
    counts, values = concept_tree.get_counter_values(["a", "a", "b"], ["a", "b", "c", "a"])
    assert counts == {"a": 2, "b": 1, "c": 0} and values == ["a", "a", "b"]
    concept_tree.number_of_bins = 4
    counts, bins = concept_tree.get_counter_values(np.arange(1.0, 9.0), np.arange(1.0, 9.0), is_categorical=False)
    assert bins == [1, 1, 2, 2, 3, 3, 4, 4] and counts == {1: 2, 2: 2, 3: 2, 4: 2}
    table = OvixConceptDriftDecisionTree.calculate_conditionals({0: 2, 1: 2}, {"a": 3, "b": 1, "c": 0}, [0, 0, 1, 1], ["a", "a", "a", "b"])
    np.testing.assert_allclose(table[:, :2], [[2 / 3, 0.0], [1 / 3, 1.0]])
    assert np.isnan(table[:, 2]).all()


def test_binned_counting_keeps_every_bin_on_both_sides():
    rng = np.random.default_rng(5)
    base = pd.DataFrame({"f": rng.normal(0, 1, 300), "t": rng.normal(0, 1, 300), "g": rng.normal(0, 1, 300)})
    comparison = pd.DataFrame({"f": rng.normal(2, 1, 300), "t": rng.normal(0, 1, 300), "g": rng.normal(0, 1, 300)})
    tree = OvixConceptDriftDecisionTree(base, comparison, "f", "t", continuous=["f", "t", "g"], categorical=["z"])
    score = tree.calculate_score(TreeNode(ALL(300, dtype=bool), ALL(300, dtype=bool)))
    assert score is not None and score > 0  # tables of ten bins each, aligned although the sides' bins differ
    no_comparison = TreeNode(ALL(300, dtype=bool), np.zeros(300, dtype=bool))
    assert tree.calculate_score(no_comparison) is None


def test_concept_split_rules(concept_tree):
    root = TreeNode(ALL(4, dtype=bool), ALL(4, dtype=bool))
    concept_tree._score_masked_segment = lambda node, masks=None: 0.3 if masks[0][0] else 0.7
    assert concept_tree.score_split_continuous(root, 2.0, "g") == 0.7  # sides of 2 and 2 rows: the larger
    assert concept_tree.score_split_continuous(root, 3.0, "g") == 0.3  # only the left side holds 2 rows
    concept_tree.maximize = False
    assert concept_tree.score_split_continuous(root, 2.0, "g") == 0.3
    # A split that leaves a side without base rows is no split.
    assert concept_tree.score_split_continuous(root, 10.0, "g") is None


# ---------------------------------------------------------------------------------- drift over frames


def drift_frames(n, seed=11, shift=3.0, missing=0.0):
    """Drift planted in one segment: ages 30 to 40 of the north region."""

    def frame(rng, drifted):
        columns = {
            "score": rng.normal(0, 1, n),
            "age": rng.integers(18, 80, n).astype(float),
            "region": rng.choice(["east", "north", "south", "we'st"], n),
            "income": rng.normal(50, 10, n),
        }
        if drifted:
            planted = (columns["age"] >= 30) & (columns["age"] <= 40) & (columns["region"] == "north")
            columns["score"] = np.where(planted, columns["score"] + shift, columns["score"])
        if missing:
            columns["income"][rng.random(n) < missing] = np.nan
        return pd.DataFrame(columns)

    rng = np.random.default_rng(seed)
    return frame(rng, False), frame(rng, True)


def test_drift_defaults():
    x, y = drift_frames(50)
    tree = OvixDriftDecisionTree(x, y, "score")
    assert (tree.measure, tree.maximize, tree.threshold, tree.min_samples, tree.max_depth, tree.find_most_granular) == (psi, True, 0.5, 2, -1, False)
    assert tree.disjoint_mask and not tree.is_split_feature("score") and tree.is_split_feature("age")
    empty = OvixDriftDecisionTree(x, y.iloc[:0], "score")
    empty.build_decision_tree()
    assert len(empty.nodes) == 1 and empty.nodes[0].score is None


def shape(tree):
    # NaN scores (a side whose values all fall outside given edges) compare equal to each other here.
    return [(n.segment_name, "NaN" if isinstance(n.score, float) and math.isnan(n.score) else n.score,
             n.number_of_samples, n.child_indices) for n in tree.nodes]


@pytest.mark.parametrize(
    "options",
    [
        {}, {"number_of_bins": 7}, {"breakpoints": [-3.0, -1.0, 0.0, 1.0, 3.0]},
        # Edges inside the values' range, one of them twice: values beyond them fall in no bin.
        {"breakpoints": [-0.5, 0.0, 0.0, 0.5]},
        {"maximize": False, "threshold": 0.01},
        {"measure": jensen_shannon, "threshold": 0.2},
        {"measure": jensen_shannon, "breakpoints": [-0.5, 0.0, 0.0, 0.5], "threshold": 0.9},
        # p-values: exact on sides up to 10,000 values, asymptotic above.
        {"measure": kolmogorov_smirnov, "maximize": False, "threshold": 1e-6},
        {"measure": kolmogorov_smirnov, "maximize": False, "threshold": 0.0, "rows": 24_000},
        {"measure": kolmogorov_smirnov, "maximize": True, "threshold": 0.9, "rounded": True},
        # a categorical score column: two values, two values and missing ones, text
        {"is_categorical": True, "threshold": 5.0, "categorical_score": "binary"},
        {"is_categorical": True, "threshold": 5.0, "categorical_score": "binary, missing"},
        {"measure": jensen_shannon, "is_categorical": True, "threshold": 0.9, "categorical_score": "text"},
        {"is_categorical": True, "threshold": 5.0, "categorical_score": "three values"},
        # more categories than two, in a different order of first appearance on each side, missing ones
        {"is_categorical": True, "threshold": 5.0, "categorical_score": "text, five values, missing"},
        {"measure": jensen_shannon, "is_categorical": True, "threshold": 0.9, "categorical_score": "text, five values, missing"},
        {"is_categorical": True, "maximize": False, "threshold": 0.0, "categorical_score": "text, five values, missing"},
        # a categorical score column of numbers (a target, say) is tested all the same
        {"measure": kolmogorov_smirnov, "maximize": False, "threshold": 0.0, "rounded": True, "is_categorical": True},
    ],
)
def test_native_drift_sweep_grows_the_python_tree(options):
    options = dict(options)
    x, y = drift_frames(options.pop("rows", 3000), missing=0.05)
    if options.pop("rounded", False):  # ties across both tables
        x["score"], y["score"] = x["score"].round(1), y["score"].round(1)
    kind = options.pop("categorical_score", None)
    if kind is not None:
        for frame in (x, y):
            score = frame["score"]
            if kind == "text":
                frame["score"] = np.where(score > 0.5, "yes", "no").astype(object)
            elif kind == "text, five values, missing":
                labels = np.array(["e", "d", "c", "b", "a"], dtype=object)[np.digitize(score, [-1.0, -0.3, 0.3, 1.0])]
                labels[frame["income"].isna().to_numpy()] = None
                frame["score"] = labels
            elif kind == "three values":
                frame["score"] = np.digitize(score, [-0.5, 0.5])
            else:
                frame["score"] = (score > 0.5).astype(float)
                if kind == "binary, missing":
                    frame.loc[frame.index[::37], "score"] = np.nan
    trees = []
    for native in (True, False):
        tree = OvixDriftDecisionTree(x, y, "score", categorical=["region"], continuous=["age", "income"], min_samples=100, **options)
        tree.native_split_search = native
        tree.build_decision_tree()
        trees.append(tree)
    assert len(trees[0].nodes) > 3 and shape(trees[0]) == shape(trees[1])


@pytest.mark.parametrize("native", [True, False])
@pytest.mark.parametrize("region", ["texts, missing", "texts and numbers", "category", "comparison with a text of its own"])
def test_text_columns_coded_once_grow_the_tree_of_each_nodes_texts(region, native, monkeypatch):
    # The split column's texts are coded once per tree; reading each node's texts instead grows the
    # same tree, whatever else the column holds.
    from ovix_vantrel.core.algorithms.abstract_decision_tree import TextCodes

    x, y = drift_frames(3000)
    for frame in (x, y):
        values = frame["region"].to_numpy(dtype=object)
        if region == "texts, missing":
            values[::17], values[5::23] = None, np.nan
        elif region == "texts and numbers":
            values[::13] = 7
        frame["region"] = pd.Categorical(values) if region == "category" else values
    if region == "comparison with a text of its own":
        y.loc[y.index[::11], "region"] = "nowhere"

    def grown():
        tree = OvixDriftDecisionTree(x, y, "score", categorical=["region"], continuous=["age", "income"], min_samples=100,
                                     threshold=2.0)
        tree.native_split_search = native
        tree.build_decision_tree()
        return shape(tree)

    coded = grown()
    with monkeypatch.context() as patch:
        patch.setattr(TextCodes, "of", classmethod(lambda cls, column: None))
        assert grown() == coded
    assert any("region" in name for name, *_ in coded)


@pytest.mark.parametrize(
    "searches",
    [
        [{}, {"maximize": False, "threshold": 0.01}, {"measure": jensen_shannon, "threshold": 0.2}],
        [{"measure": kolmogorov_smirnov, "maximize": False, "threshold": 1e-6}, {"breakpoints": [-3.0, -1.0, 0.0, 1.0, 3.0]},
         {"measure": kolmogorov_smirnov, "maximize": True, "threshold": 0.9}],
        [{"is_categorical": True, "threshold": 5.0}, {}, {"score": "income", "threshold": 0.05}],
        [{"breakpoints": [-3.0, -1.0, 0.0, 1.0, 3.0]}, {"measure": jensen_shannon, "breakpoints": [-3.0, -1.0, 0.0, 1.0, 3.0],
                                                        "threshold": 0.05},
         {"is_categorical": True, "measure": jensen_shannon, "threshold": 0.2}, {"breakpoints": [-3.0, 0.0, 3.0]},
         {"score": "region", "is_categorical": True, "threshold": 5.0}],
    ],
    ids=["psi and jensen-shannon", "ks and given edges", "other score columns", "swept with given edges and categories"],
)
def test_trees_of_one_search_sharing_their_quantiles_and_sweeps_grow_as_each_alone(searches):
    # The trees of a search over one frame take a node's quantiles, and its psi-family sweep of a column,
    # from whichever tree found them first (the search's trees run twice: the second time every sweep is
    # read back).
    from ovix_vantrel.core.algorithms._native_splits import SharedQuantiles, SharedSweeps

    x, y = drift_frames(4000, missing=0.05)
    x["coarse"], y["coarse"] = ((frame["score"] > 0.5).astype(float) for frame in (x, y))
    shared, sweeps = SharedQuantiles(), SharedSweeps()
    for options in searches * 2:
        options = dict(options)
        score = options.pop("score", "coarse" if options.get("is_categorical") else "score")
        grown = []
        for quantiles, swept in ((shared, sweeps), (None, None)):
            tree = OvixDriftDecisionTree(x, y, score, categorical=["region"], continuous=["age", "income", "score"],
                                         min_samples=100, **options)
            tree.shared_quantiles, tree.shared_sweeps = quantiles, swept
            tree.build_decision_tree()
            grown.append(shape(tree))
        assert len(grown[0]) > 1 and grown[0] == grown[1]
    assert shared._found


def test_sides_alike_share_one_exact_pvalue_and_keep_their_own():
    # Many sides with the same statistic and sizes (the rest of a node beside each small category), sides
    # without a statistic, and sides too large for the exact count: each keeps the p-value of its own.
    from ovix_vantrel._native import measures
    from ovix_vantrel.core.algorithms._native_splits import ks_pvalues
    from ovix_vantrel.core.measures._ks import ks_2samp_pvalue_from_statistic

    rng = np.random.default_rng(0)
    statistics = np.round(rng.uniform(0, 0.2, 400), 2)
    statistics[::7] = np.nan
    n1, n2 = rng.integers(1, 300, 400), rng.integers(1, 300, 400)
    n1[::5], n2[::5] = 250, 200
    n1[3::11] = 20_000
    n2[14::22] = 15_000  # large on both sides: the column's expansion p-values, taken at once
    pvalues = ks_pvalues(statistics, n1, n2)
    expected = measures.ks_exact_pvalues(statistics, n1, n2, 10_000)
    exact = ~np.isnan(expected)
    np.testing.assert_array_equal(pvalues.values[exact], expected[exact])
    assert np.isnan(expected[3::11]).all() and not math.isnan(pvalues[3])
    # Every side, exact or not, reads as the p-value of its own statistic and sizes, to the bit.
    for side, statistic in enumerate(statistics):
        own = math.nan if math.isnan(statistic) else ks_2samp_pvalue_from_statistic(statistic, n1[side], n2[side])
        assert pvalues[side] == own or math.isnan(own) and math.isnan(pvalues[side]), side


def test_planted_drift_is_the_top_segment():
    x, y = drift_frames(40_000)
    tree = OvixDriftDecisionTree(x, y, "score", categorical=["region"], continuous=["age", "income"], min_samples=400, threshold=2.0)
    tree.build_decision_tree()
    name, top = max(tree.get_segments().items(), key=lambda item: item[1].score)
    planted = ((x["age"] >= 30) & (x["age"] <= 40) & (x["region"] == "north")).to_numpy()
    found = top.business_rule_or_mask
    assert (found & planted).sum() / found.sum() > 0.95
    assert '`region`  == "north"' in name and "`age`" in name


def test_native_skew_and_concept_sweeps_grow_the_python_trees():
    x, y = fairness_frame(2000)
    trees = []
    for native in (True, False):
        tree = OvixSkewDecisionTree(x, y, "income", params(), categorical=["sex", "region"], continuous=["income", "age"], min_samples=50, threshold=0.45)
        tree.native_split_search = native
        tree.build_decision_tree()
        trees.append(shape(tree))
    assert len(trees[0]) > 3 and trees[0] == trees[1]

    base, comparison = drift_frames(2000, missing=0.05)
    base["label"] = (base["score"] > 0).astype(int)
    comparison["label"] = (comparison["score"] > 0.5).astype(int)
    # Each measure's bound below the drift the tables show, so that the trees grow.
    bounds = {kl_divergence: 0.2, jensen_shannon_distance: 0.5, earth_mover_distance: 1.5}
    for score_feature, measure in [(f, m) for f in ("region", "income") for m in bounds]:
        categorical = ["region", "label"]
        trees = []
        for native in (True, False):
            continuous = [c for c in base.columns if c not in categorical]
            tree = OvixConceptDriftDecisionTree(base, comparison, score_feature, "label", measure=measure, categorical=categorical, continuous=continuous, min_samples=100, threshold=bounds[measure])
            tree.native_split_search = native
            tree.build_decision_tree()
            trees.append(shape(tree))
        assert len(trees[0]) > 1 and trees[0] == trees[1]


@pytest.mark.parametrize("over, native", [("frames", True), ("frames", False), ("datasets", None)])
def test_drift_trees_test_the_present_values_of_a_score_with_missing_ones(over, native):
    x, y = drift_frames(3000)
    for frame in (x, y):
        frame.loc[frame.index[::29], "score"] = np.nan
    options = dict(measure=kolmogorov_smirnov, maximize=False, threshold=1e-6, min_samples=100)
    if over == "frames":
        tree = OvixDriftDecisionTree(x, y, "score", categorical=["region"], continuous=["age", "income"], **options)
        tree.native_split_search = native
    else:
        kinds = dict(categorical=["region"], continuous=["score", "age", "income"])
        tree = DatasetDriftTree(make_dataset(x.assign(label=0), **kinds), make_dataset(y.assign(label=0), **kinds),
                                "score", **options)
    tree.build_decision_tree()
    assert tree.nodes[0].score == pytest.approx(stats.ks_2samp(x["score"].dropna(), y["score"].dropna()).pvalue)
    # The drift planted in the north is found.
    assert '`region` == "north"' in [node.segment_name for node in tree.nodes]


# ---------------------------------------------------------------------------------- drift over datasets


def test_dataset_drift_tree():
    x, y = drift_frames(600, missing=0.1)
    x["label"] = 0
    y["label"] = 0
    kinds = dict(categorical=["region"], continuous=["score", "age", "income"])
    base, comparison = make_dataset(x, **kinds), make_dataset(y, **kinds)
    tree = DatasetDriftTree(base, comparison, "score", min_samples=30)
    assert tree.get_title() == "Feature [score] Drift RCA Decision Tree" and not tree.is_split_feature("score")
    root = tree.nodes[0] if tree.nodes else None
    tree.build_decision_tree()
    root = tree.nodes[0]
    # Both sides are the children's own rows: a row without an income is in neither side.
    (num_lhs, num_rhs), _, (left, right), score = tree.score_split(root, 50.0, "income", "<=")
    assert num_lhs + num_rhs == int(x["income"].notna().sum())
    assert left == psi(x.loc[x["income"] <= 50, "score"], y.loc[y["income"] <= 50, "score"]).value
    assert right == psi(x.loc[x["income"] > 50, "score"], y.loc[y["income"] > 50, "score"]).value
    # A quoted value selects exactly its rows.
    (num_lhs, _), _, _, _ = tree.score_split(root, "we'st", "region", "==")
    assert num_lhs == int((x["region"] == "we'st").sum())
    empty = make_dataset(x.iloc[:0], **kinds)
    with pytest.raises(ValueError, match="The dataset has no data to use for drift calculation."):
        DatasetDriftTree(empty, comparison, "score")


@pytest.mark.parametrize("scale", [1.0, 1e300, 1e-300, 1e-310], ids=["ordinary", "huge", "tiny", "subnormal"])
@pytest.mark.parametrize("kind", ["proxy", "correlation"])
def test_native_correlation_sweeps_grow_the_python_trees(kind, scale):
    x, y = fairness_frame(3000, seed=8)
    x["flag"] = (x["sex"] == "M").astype(int)
    # r does not change with the scale of the scored feature, whose squares overflow or vanish at the extremes.
    x["income"] *= scale
    kinds = dict(categorical=["sex", "region", "flag"], continuous=["income", "age"], min_samples=100)
    trees = []
    for native in (True, False):
        if kind == "proxy":
            tree = OvixProxyDecisionTree(x, x[["flag"]], "income", params(protected="flag"), threshold=0.9, **kinds)
        else:
            tree = OvixCorrelationDecisionTree(x, y, "income", params(), threshold=0.9, **kinds)
        tree.native_split_search = native
        tree.build_decision_tree()
        trees.append([(n.segment_name, n.number_of_samples, n.child_indices) for n in tree.nodes])
    assert len(trees[0]) > 3 and trees[0] == trees[1]


@pytest.mark.parametrize("disjoint", [True, False])
def test_every_node_holds_the_rows_its_rule_selects(disjoint):
    # Nodes grow from their parents' rows: each must hold exactly the rows of x (and of y) where its
    # whole rule holds, missing values on neither side of a threshold, in ascending order.
    x, y = drift_frames(3000, missing=0.05)
    tree = OvixDriftDecisionTree(x, y, "score", categorical=["region"], continuous=["age", "income"], min_samples=60,
                                 find_most_granular=True, max_depth=4)
    tree.disjoint_mask = disjoint
    tree.build_decision_tree()
    assert len(tree.nodes) > 7
    for node in tree.nodes[1:]:
        for frame, rows, mask in ((x, node.x_int_mask, node.x_mask), (y if disjoint else x, node.y_int_mask, node.y_mask)):
            selected = frame.eval(node.segment_name).to_numpy()
            assert rows.tolist() == np.flatnonzero(selected).tolist()
            assert mask.dtype == bool and mask.tolist() == selected.tolist()
        assert node.number_of_samples == len(node.x_int_mask)


# ---------------------------------------------------------------------------------- memory


def _drift_tree(native):
    rng = np.random.default_rng(8)
    base = pd.DataFrame({"a": rng.normal(size=600), "b": rng.normal(size=600)})
    comparison = pd.DataFrame({"a": rng.normal(size=500), "b": rng.normal(size=500)})
    comparison.loc[comparison["b"] > 0.5, "a"] += 2.0
    tree = OvixDriftDecisionTree(base, comparison, "a", psi, continuous=["a", "b"], threshold=10.0, min_samples=20, max_depth=3)
    tree.native_split_search = native
    return tree


def _metric_tree(native):
    rng = np.random.default_rng(9)
    x = pd.DataFrame({"a": rng.normal(size=400), "c": rng.choice(["u", "v"], 400)})
    y = pd.DataFrame({"t": rng.integers(0, 2, 400)})
    predictions = np.where(x["a"] > 0.3, 1 - y["t"], y["t"])
    tree = algorithms.OvixMetricDecisionTreePandas(
        x=x, y=y, predictions=predictions, categorical=["c"], continuous=["a"], maximize=False, threshold=0.0, max_depth=3,
        min_samples=20,
    )
    tree.native_split_search = native
    return tree


@pytest.mark.parametrize("make", [_drift_tree, _metric_tree])
@pytest.mark.parametrize("native", [True, False])
def test_a_grown_tree_is_not_kept_alive_by_the_memos_of_its_class(make, native):
    # The memos are shared by every tree of a class; a tree left in them keeps the frames it reads.
    tree = make(native)
    tree.build_decision_tree()
    assert len(tree.nodes) > 1 and tree.get_all_segments()
    gone = weakref.ref(tree)
    del tree
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("make", [_drift_tree, _metric_tree])
def test_grown_nodes_hold_their_rows_in_at_most_a_bit_a_row_of_the_data(make):
    # Positions take 4 bytes a row of the node: a grown node of many rows keeps bits instead, and
    # still gives back exactly its rows and its masks.
    tree = make(True)
    tree.build_decision_tree()
    x_rows, y_rows = tree.number_of_samples, tree.y.shape[0]
    for node in tree.nodes:
        for held, total in ((node._x_rows, x_rows), (node._y_rows, y_rows)):
            kept = held.bits if hasattr(held, "bits") else held
            assert kept.nbytes <= (total + 7) // 8
        assert node.x_int_mask.tolist() == np.flatnonzero(node.x_mask).tolist()
        assert node.y_int_mask.tolist() == np.flatnonzero(node.y_mask).tolist()
    assert any(hasattr(node._x_rows, "bits") for node in tree.nodes)
