"""The segment tree over frames: nodes, memoised accessors, split search, growth, listings, DOT text,
the thresholded rules and segment-name simplification."""

import logging

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.algorithms import abstract_decision_tree as frame_tree
from ovix_vantrel.core.algorithms.segment_types import SegmentSummary


class Scored(frame_tree.OvixBaseDecisionTree):
    """Scores a node by the mean of y's first column; a split by its larger side mean."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def calculate_score(self, anode):
        values = self.get_y_masked_feature(anode)
        return float(np.mean(values)) if len(values) else None

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        self.calls.append((split_feature, split_value))
        target = self.get_y_masked_feature(anode)
        left, right = self.split_sides(self.get_x_masked_feature(anode, split_feature), split_function, split_value, split_symbol)
        if left.sum() < 1 or right.sum() < 1:
            return None
        return frame_tree.combine_sides(int(left.sum()), int(right.sum()), float(target[left].mean()), float(target[right].mean()), self.min_samples)


@pytest.fixture
def tree():
    x = pd.DataFrame({"a": [1, 2, 3, 4], "b": [5, 6, 7, 8]})
    y = pd.DataFrame({"t": [0, 1, 0, 1]})
    return Scored(x, y, continuous=["a"], categorical=["b"])


def test_nodes_from_masks():
    empty = frame_tree.TreeNode()
    assert (empty.x_mask, list(empty.x_int_mask), empty.number_of_samples, empty.depth, empty.segment_name) == ([], [], 0, 0, "")
    assert empty.y_mask is empty.x_mask and empty.parent_index == -1 and empty.score is None and empty.isleaf()
    node = frame_tree.TreeNode(np.array([True, False, True]))
    assert node.x_int_mask.tolist() == [0, 2] == node.y_int_mask.tolist() and node.number_of_samples == 2


def test_defaults_and_split_functions(tree):
    assert (tree.min_samples, tree.max_depth, tree.disjoint_mask, tree.nodes) == (2, -1, False, [])
    assert (tree.number_of_samples, tree.number_of_features, tree.logger.name) == (4, 2, "Scored")
    assert tree.get_title() == "Abstract Decision Tree"
    assert tree.is_continuous("a") and tree.is_categorical("b") and tree.is_split_feature("b")


def test_masked_accessors_are_memoised(tree):
    node = frame_tree.TreeNode(np.array([False, True, True, False]))
    first = tree.get_y_masked_feature(node)
    assert first.tolist() == [1, 0] and tree.get_y_masked_feature(node) is first
    assert tree.get_x_masked(node).tolist() == [[2, 6], [3, 7]]
    for k in range(32):
        tree.get_y_masked_feature(frame_tree.TreeNode(np.array([True, False, False, k % 2 == 0])))
    assert tree.get_y_masked_feature(node) is not first
    with pytest.raises(KeyError):
        tree.get_x_masked_feature(node, "missing")


def test_mixed_frames_keep_each_columns_kind():
    x = pd.DataFrame({"city": ["b", "a", "c"], "age": [30.5, 40.0, 50.0]})
    tree = Scored(x, pd.DataFrame({"t": [1, 0, 1]}), continuous=["age"], categorical=["city"])
    node = frame_tree.TreeNode(np.array([True, True, False]))
    assert tree.get_x_masked_feature(node, "age").dtype == np.float64
    assert tree.get_x_masked_feature(node, "city").tolist() == ["b", "a"]


def test_abstract_hooks_keep_partial_trees_from_being_made():
    class NoSplit(frame_tree.OvixBaseDecisionTree):
        def calculate_score(self, anode):
            return 0.0

    frame = pd.DataFrame({"a": [1]})
    with pytest.raises(TypeError):
        NoSplit(frame, frame)
    with pytest.raises(TypeError):
        frame_tree.BaseDecisionTree(frame, frame)


# ---------------------------------------------------------------------------------- split search


@pytest.mark.parametrize(
    ("rows", "min_samples", "grid"),
    [
        (1000, 2, [k * 0.01 for k in range(1, 100)]),
        (1000, 0, [k * 0.01 for k in range(1, 100)]),
        (100, 2, [k * 0.02 for k in range(1, 50)]),
        (10, 3, [0.3, 0.6]),
    ],
)
def test_quantile_grids_and_thresholds(rows, min_samples, grid, caplog):
    values = np.arange(rows, dtype=float) ** 1.5
    tree = Scored(pd.DataFrame({"a": values}), pd.DataFrame({"t": np.arange(rows) % 2}), continuous=["a"], categorical=["z"], min_samples=min_samples)
    root = frame_tree.TreeNode(np.ones(rows, dtype=bool))
    with caplog.at_level(logging.DEBUG, logger="Scored"):
        tree.find_best_split(root)
    assert f"Quantiles = {grid}" in caplog.messages
    assert [value for _, value in tree.calls] == list(np.unique(np.quantile(values, grid)))


@pytest.mark.parametrize(
    ("values", "threshold", "issues"),
    [([1, 1, 1, 2], 1.0, False), ([1, 2, 2, 2], 1.75, True),
     # Near the largest double the sums overflow: the centres are those of the values scaled by a power of two.
     ([1.5e308, 1.5e308, 1.7e308, 1.7e308], 1.5e308 / 2 + 1.7e308 / 2, False),
     ([0.9e308, 1.7e308, 1.7e308, 1.7e308], np.mean(np.array([0.9e308, 1.7e308, 1.7e308, 1.7e308]) / 4) * 4, True)],
)
def test_small_nodes_fall_back_to_the_median_or_the_mean(values, threshold, issues, caplog):
    tree = Scored(pd.DataFrame({"a": values}), pd.DataFrame({"t": [0, 1, 0, 1]}), continuous=["a"], categorical=["z"], min_samples=3)
    with caplog.at_level(logging.DEBUG, logger="Scored"):
        tree.find_best_split(frame_tree.TreeNode(np.ones(4, dtype=bool)))
    assert tree.calls == [("a", threshold)]
    assert any(message.startswith("Split Issues on a") for message in caplog.messages) == issues


def test_single_valued_columns_are_not_scored_and_categories_go_in_order(caplog):
    x = pd.DataFrame({"c": [5, 5, 5, 5], "k": ["b", "a", "c", "a"]})
    tree = Scored(x, pd.DataFrame({"t": [1, 0, 0, 1]}), continuous=["c"], categorical=["k"])
    with caplog.at_level(logging.DEBUG, logger="Scored"):
        best = tree.find_best_split(frame_tree.TreeNode(np.ones(4, dtype=bool)))
    assert tree.calls == [("k", "a"), ("k", "b"), ("k", "c")] and "No split" in caplog.messages
    assert best == ("k", "c", 2 / 3)
    two = Scored(pd.DataFrame({"k": ["b", "a", "b", "a"]}), pd.DataFrame({"t": [1, 0, 0, 1]}), categorical=["k"], continuous=["z"])
    # Both categories separate the same rows and score alike: the first one stays the best.
    assert two.find_best_split(frame_tree.TreeNode(np.ones(4, dtype=bool))) == ("k", "a", 0.5)


def test_no_candidate_gives_no_split():
    tree = Scored(pd.DataFrame({"a": [1.0, 2.0, 3.0]}), pd.DataFrame({"t": [0, 1, 0]}), continuous=["a"], categorical=["z"], split_on_features=[])
    assert tree.find_best_split(frame_tree.TreeNode(np.ones(3, dtype=bool))) is None


# ---------------------------------------------------------------------------------- growth


def grown(**kwargs):
    x = pd.DataFrame({"age": [20, 30, 40, 50, 60, 70, 35, np.nan], "sex": ["F", "M", "F", "M", "F", "M", "F", "M"]})
    y = pd.DataFrame({"t": [0.0, 0, 1, 1, 0, 1, 1, 0]})
    tree = Scored(x, y, continuous=["age"], categorical=["sex"], threshold=2.0, min_samples=2, **kwargs)
    tree.build_decision_tree()
    return tree


def test_growth_names_children_depth_first_and_keeps_masks_within_parents():
    tree = grown(max_depth=2)
    assert [n.depth for n in tree.nodes][:3] == [0, 1, 1] and tree.nodes[0].child_indices == [1, 2]
    assert tree.nodes[3].parent_index == 1 and tree.nodes[5].parent_index == 2
    first = tree.nodes[1].segment_name
    assert first.startswith("`") and tree.nodes[3].segment_name.startswith(first + " and ")
    for node in tree.nodes[1:]:
        parent = tree.nodes[node.parent_index]
        assert not (node.x_mask & ~parent.x_mask).any()
    # A row without an age is in neither child of an age threshold, in scoring and in growth alike.
    age_split = [n for n in tree.nodes[1:] if n.segment_name.endswith("> 52.5") or "`age` >" in n.segment_name.split(" and ")[-1]]
    assert all(not n.x_mask[7] for n in age_split)
    again = [(n.segment_name, n.score) for n in tree.nodes]
    tree.build_decision_tree()
    assert [(n.segment_name, n.score) for n in tree.nodes] == again


def test_clause_syntax_of_children():
    x = pd.DataFrame({"age": [30.0, 50.0, 35.0, 45.0], "sex": ["F", "F", "M", "M"]})
    tree = Scored(x, pd.DataFrame({"t": [0, 1, 0, 1]}), continuous=["age"], categorical=["sex"])
    root = frame_tree.TreeNode(np.ones(4, dtype=bool))
    left = tree.create_split_node(root, frame_tree.at_most, 40, "<=", "age")
    assert (left.segment_name, left.x_mask.tolist()) == ("`age` <= 40", [True, False, True, False])
    grandchild = tree.create_split_node(left, frame_tree.equal, "F", "==", "sex")
    assert grandchild.segment_name == '`age` <= 40 and `sex` == "F"' and grandchild.depth == 2


# ---------------------------------------------------------------------------------- listings and DOT


def test_listings_key_root_all_and_skip_small_subtrees():
    tree = grown(max_depth=2)
    everything = tree.get_all_segments(simplify=False, include_segments_below_min=True)
    root = everything["all"]
    assert root.raw_business_rule == "" and root.parent_business_rule is None and root.business_rule_or_mask.all()
    assert root.number_of_samples == root.total_number_of_samples == 8
    children = [everything[tree.nodes[i].segment_name] for i in tree.nodes[0].child_indices]
    assert all(child.parent_business_rule == "" for child in children)
    assert all(key == summary.raw_business_rule for key, summary in everything.items() if key != "all")
    small = tree.get_all_segments(simplify=False)
    assert all(summary.number_of_samples > 2 for summary in small.values())
    leaves = tree.get_segments()
    assert leaves == {}  # no score beats the threshold of 2.0


def test_packed_listings_hold_the_rows_of_the_mask_listings():
    # 803 rows: a node of up to 25 rows keeps positions once grown, a larger one bits, and the bits of
    # the last byte are padding.
    rng = np.random.default_rng(3)
    x = pd.DataFrame({"age": rng.normal(40, 10, 803), "sex": rng.choice(["F", "M", None], 803)})
    y = pd.DataFrame({"t": (x["age"] > 45).astype(float) + rng.normal(0, 0.3, 803)})
    tree = Scored(x, y, continuous=["age"], categorical=["sex"], threshold=0.9, min_samples=10, find_most_granular=True)
    tree.build_decision_tree()
    for listing in (tree.get_segments, lambda **kw: tree.get_all_segments(include_segments_below_min=True, **kw)):
        masks, packed = listing(), listing(packed_masks=True)
        assert list(packed) == list(masks) and len(masks) > 5
        for rule, summary in masks.items():
            bits = packed[rule].business_rule_or_mask
            assert packed[rule]._replace(business_rule_or_mask=None) == summary._replace(business_rule_or_mask=None)
            assert np.array_equal(bits.mask(), summary.business_rule_or_mask)
            assert bits.count == summary.number_of_samples and bits.length == 803
    sizes = {node.number_of_samples for node in tree.nodes}
    assert min(sizes) <= 25 < max(sizes)


def test_segment_summary_defaults():
    record = SegmentSummary(None, 0.5, 3, 10)
    assert (record.raw_business_rule, record.parent_business_rule) == ("", None)


def test_dot_of_a_tree_without_nodes_and_of_a_root_alone(tree):
    assert tree.as_dot() == 'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n\n}'
    root = frame_tree.TreeNode(np.ones(100, dtype=bool))
    root.score = 0.5
    tree.nodes = [root]
    assert tree.as_dot().split("\n") == [
        "digraph {",
        ' labelloc="t"',
        ' label="Abstract Decision Tree"',
        '0 [label = "score = 0.5000',
        'size = 100", color=blue, shape=circle]',
        "",
        "}",
    ]
    root.score = None
    assert '0 [label = "score = None\n size = 100", color = blue,shape=circle]' in tree.as_dot()


def test_dot_escapes_quotes_of_text_splits():
    x = pd.DataFrame({"city": ['A "hi"', "Paris", 'A "hi"', "Paris"]})
    tree = Scored(x, pd.DataFrame({"t": [1.0, 0.0, 1.0, 0.0]}), categorical=["city"], continuous=["z"], threshold=5)
    tree.build_decision_tree()
    dot = tree.as_dot()
    assert '0 -> 1 [label = "`city` == \\"A \\\\"hi\\\\"\\""]' in dot
    # Every double quote inside a label is escaped, so each edge line opens and closes one text.
    for line in dot.split("\n"):
        if "->" in line:
            assert line.replace('\\"', "").count('"') == 2


# ---------------------------------------------------------------------------------- thresholded rules


@pytest.mark.parametrize(
    ("score", "samples", "depth", "settings", "stops", "found"),
    [
        (0.5, 10, 0, {}, False, False),  # equal to the threshold: neither stops nor found
        (0.6, 10, 0, {}, True, True),
        (0.6, 10, 0, {"find_most_granular": True}, False, True),
        (float("inf"), 10, 0, {"find_most_granular": True}, True, True),
        (float("-inf"), 10, 0, {"maximize": False, "find_most_granular": True}, False, True),
        (float("nan"), 10, 0, {}, True, False),
        (None, 10, 0, {}, True, False),
        (0.1, 1, 0, {}, True, False),
        (0.1, 1, 0, {"min_samples": 0}, False, False),
        (0.1, 10, 3, {"max_depth": 3}, True, False),
        (0.4, 10, 0, {"maximize": False}, True, True),
    ],
)
def test_stop_rules_and_found_segments(score, samples, depth, settings, stops, found):
    tree = Scored(pd.DataFrame({"a": [1.0, 2.0]}), pd.DataFrame({"t": [0, 1]}), continuous=["a"], categorical=["z"], **settings)
    node = frame_tree.TreeNode(np.ones(samples, dtype=bool), depth=depth)
    node.score = score
    assert (tree.stop_split(node), tree.exceeds_threshold(node)) == (stops, found)


@pytest.mark.parametrize(
    ("first", "second", "maximize", "better"),
    [(None, 1.0, True, False), (1.0, None, True, True), (float("nan"), None, True, False), (1.0, float("nan"), True, False),
     (2.0, 1.0, True, True), (1.0, 1.0, True, False), (1.0, 2.0, False, True)],
)
def test_better_split_score(first, second, maximize, better):
    tree = Scored(pd.DataFrame({"a": [1.0]}), pd.DataFrame({"t": [0]}), continuous=["a"], categorical=["z"], maximize=maximize)
    assert tree.better_split_score(first, second) is better


class Encoder:
    def inverse_transform(self, codes):
        return [["low", "mid", "high"][code] for code in codes]


@pytest.mark.parametrize(
    ("feature", "value", "text"),
    [("n", 3, "3"), ("n", 30.5, "30.5"), ("city", "Paris", '"Paris"'), ("coded", 2.0, '"high"'), ("city", 'a"b', '"a\\"b"')],
)
def test_value_names(feature, value, text):
    x = pd.DataFrame({"n": [1, 2], "city": ["Paris", "Nice"], "coded": [0, 2]})
    tree = Scored(x, pd.DataFrame({"t": [0, 1]}), continuous=["n"], categorical=["city", "coded"], encoders={"coded": Encoder()})
    assert tree.get_real_name(feature, value) == text
    assert tree.cat_sets["coded"] == {"low", "high"} and tree.cat_sets["city"] == {"Paris", "Nice"}


def test_column_kinds_given_derived_or_guessed():
    x = pd.DataFrame({"n": np.arange(3000.0), "k": ["a", "b", "c"] * 1000})
    assert set(Scored(x, x, continuous=["n"]).categorical) == {"k"}
    assert set(Scored(x, x, categorical=["k"]).continuous) == {"n"}
    guessed = Scored(x, x, categorical=[], continuous=None)
    assert (guessed.categorical, guessed.continuous) == (["k"], ["n"])
    numbered = x.set_axis([0, 1], axis=1)
    tree = Scored(numbered, numbered)
    # Labels stay as the frame has them, so the tree splits on them.
    assert (tree.categorical, tree.continuous) == ([1], [0]) and tree.is_categorical(1) and tree.cat_sets[1] == {"a", "b", "c"}


def test_has_valid_children():
    tree = grown(max_depth=2)
    assert not tree.has_valid_children(tree.nodes[-1])
    tree.threshold = 0.6
    assert tree.has_valid_children(tree.nodes[0]) == any(tree.exceeds_threshold(n) for n in tree.nodes[1:])


# ---------------------------------------------------------------------------------- simplification


@pytest.fixture
def naming_tree():
    x = pd.DataFrame({"age": [1.0, 2.0, 3.0, 4.0, 5.0], "city": ["Lyon", "Nice", "Paris", "Nice", "Lyon"], "grade": [1, 2, 3, 4, 5], "id": [1, 2, 3, 4, 5]})
    return Scored(x, pd.DataFrame({"t": [0, 1, 0, 1, 0]}), continuous=["age"], categorical=["city", "grade"])


@pytest.mark.parametrize(
    ("rule", "simplified"),
    [
        ("", ""),
        ("`age` > 30.5 and `age` <= 60 and `age` > 40", "40.0 < `age` <= 60.0"),
        ("`age` <= 60 and `age` <= 45.5", "`age` <= 45.5"),
        ("`age` > 18", "`age` > 18.0"),
        ('`city` != "Paris" and `city` != "Lyon"', 'not `city` in ["Lyon", "Paris"]'),
        ('`city` != "Paris" and `city` == "Nice"', '`city`  == "Nice"'),
        ("`grade` != 2", "`grade` != 2"),
        ("`grade` != 1 and `grade` != 3", "not `grade` in [1, 3]"),
        ("`grade` != 1 and `grade` != 2 and `grade` != 3", "`grade` in [4, 5]"),
        ("`grade` != 1 and `grade` != 2 and `grade` != 3 and `grade` != 4", "`grade` == 5"),
        ("`id` == 7 and `age` > 1", "`age` > 1.0"),
        ('`grade` != 2 and `age` > 30.5 and `city` == "Paris" and `age` <= 60', '30.5 < `age` <= 60.0 and `city`  == "Paris" and `grade` != 2'),
        ("`grade` != 1 and `grade` != 2 and `grade` != 3 and `grade` != 4 and `grade` != 5", "`grade` in []"),
        ('`city` == "New York and Co" and `age` <= 3', '`age` <= 3.0 and `city`  == "New York and Co"'),
        # Every value keeps its text in a list, a single quote included, so the rule reads back.
        ('`city` != "O\'Neil" and `city` != "Paris"', 'not `city` in ["O\'Neil", "Paris"]'),
        ("`grade` != 10 and `grade` != 9", "not `grade` in [10, 9]"),
    ],
)
def test_simplified_names(naming_tree, rule, simplified):
    assert naming_tree.simplify_segment_name(rule) == simplified
