"""The dataset segment tree: growth, split search, listings, DOT text and name simplification."""

import logging
import math

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.algorithms.abstract_dataset_decision_tree import (
    BaseDecisionTree,
    OvixBaseDecisionTree,
    SplitMode,
    TreeNode,
)
from ovix_vantrel.core.algorithms.segment_types import SegmentSummary
from ovix_vantrel.core.datasets.abstract_dataset import DatasetSegment
from ovix_vantrel.core.datasets.conditions import parse_condition
from ovix_vantrel.core.datasets.split_candidates import percentile_grid

from .conftest import RateTree, make_dataset


@pytest.fixture
def people():
    frame = pd.DataFrame(
        {
            "city": ["Paris", "Paris", "Lyon", "Lyon", "Nice", "Paris", "Nice", "Lyon"],
            "age": [20.0, 35.0, 50.0, 28.0, 61.0, 44.0, 30.0, 39.0],
            "grade": [1, 2, 3, 1, 2, 3, 1, 2],
            "label": [1, 1, 0, 0, 0, 1, 0, 0],
        }
    )
    return make_dataset(frame, categorical=["city", "grade"], continuous=["age"])


@pytest.mark.parametrize(
    ("min_samples", "rows", "expected"),
    [
        (2, 1000, [k * 0.01 for k in range(1, 100)]),
        (2, 50, [k * 0.04 for k in range(1, 25)]),
        (3, 100, [k * 0.03 for k in range(1, 33)]),
        (10, 100, [k * 0.1 for k in range(1, 10)]),
        (25, 100, [0.25, 0.5, 0.75]),
        (50, 100, [0.5]),
        (60, 100, []),
        (2, 0, []),
    ],
)
def test_percentile_grids(min_samples, rows, expected):
    assert percentile_grid(min_samples, rows) == expected


@pytest.mark.parametrize(
    ("maximize", "score1", "score2", "split1", "split2", "expected"),
    [
        (True, 0.7, 0.7, (50, 50), (10, 90), True),
        (True, 0.7, 0.7, (10, 90), (50, 50), False),
        (True, 0.7, 0.7, (60, 40), (40, 60), False),
        (True, 0.7, 0.7, None, (40, 60), False),
        (True, 0.7, 0.7, (40, 60), None, False),
        (True, None, 0.1, None, None, False),
        (True, 0.1, None, None, None, True),
        (False, 0.2, 0.3, None, None, True),
        (True, 0.2, 0.3, None, None, False),
    ],
)
def test_better_split_score(people, maximize, score1, score2, split1, split2, expected):
    tree = RateTree(people, maximize=maximize)
    assert tree.better_split_score(score1, score2, split1, split2) is expected


def test_better_split_score_refuses_sizes_that_are_no_pair(people):
    with pytest.raises(ValueError, match="pair of row counts"):
        RateTree(people).better_split_score(0.5, 0.5, (1, 2, 3), (1, 2))


def test_defaults_and_unknown_segment(people):
    tree = RateTree(people)
    assert (tree.threshold, tree.maximize, tree.find_most_granular, tree.min_samples, tree.max_depth) == (0.5, True, False, 2, -1)
    assert tree.dataset_segment == DatasetSegment.ALL and tree.continuous_split_mode == SplitMode.PERCENTILES
    assert list(tree.split_on_features) == ["city", "age", "grade"] and tree.cat_sets == {}
    assert tree.number_of_samples == 8 and tree.logger.name == "RateTree"
    with pytest.raises(ValueError, match="^Unknown segment 7$"):
        RateTree(people, dataset_segment=7)


def node_with(dataset, score, rows, depth=0):
    node = TreeNode(dataset, number_of_samples=rows, depth=depth)
    node.score = score
    return node


@pytest.mark.parametrize(
    ("settings", "score", "rows", "depth", "stopped"),
    [
        ({}, None, 10, 0, True),
        ({"stop_max_threshold": 1.0}, 1.0, 10, 0, True),
        ({"stop_max_threshold": 1.0, "find_most_granular": True}, 0.99, 10, 0, False),
        ({"stop_min_threshold": 0.1}, 0.1, 10, 0, True),
        ({}, 0.5, 10, 0, False),
        ({}, 0.51, 2, 0, True),
        ({"find_most_granular": True}, 0.51, 2, 0, False),
        ({}, 0.2, 1, 0, True),
        ({"min_samples": 0}, 0.2, 1, 0, False),
        ({"max_depth": 3}, 0.2, 10, 3, True),
        ({"max_depth": 0}, 0.2, 10, 30, False),
        ({}, math.inf, 10, 0, True),
        ({}, math.nan, 10, 0, True),
        ({"find_most_granular": True}, -math.inf, 10, 0, False),
        ({"maximize": False}, -math.inf, 10, 0, True),
    ],
)
def test_stop_split(people, settings, score, rows, depth, stopped):
    assert RateTree(people, **settings).stop_split(node_with(people, score, rows, depth)) is stopped


@pytest.mark.parametrize(
    ("maximize", "score", "rows", "expected"),
    [(True, 0.51, 2, True), (True, 0.5, 5, False), (True, 0.9, 1, False), (False, 0.2, 2, True), (False, 0.8, 2, False), (True, None, 5, False)],
)
def test_exceeds_threshold(people, maximize, score, rows, expected):
    assert RateTree(people, maximize=maximize).exceeds_threshold(node_with(people, score, rows)) is expected


def test_growth_writes_conditions_names_and_positions(people, caplog):
    tree = RateTree(people, threshold=0.9, split_on_features=["city", "age"])
    with caplog.at_level(logging.DEBUG, logger="RateTree"):
        tree.build_decision_tree()
    root, left, right = tree.nodes[:3]
    assert root.x_mask == "" and root.segment_name == "" and root.parent_index == -1 and root.y_dataset is None
    assert root.child_indices == [1, 2] and (left.parent_index, right.parent_index) == (0, 0)
    assert (left.depth, right.depth) == (1, 1)
    assert left.x_mask == "`city` == 'Paris'" and right.x_mask == "`city` != 'Paris'"
    assert left.segment_name == '`city` == "Paris"' and right.y_mask is None and right.y_dataset is None
    assert (left.number_of_samples, right.number_of_samples, left.score, right.score) == (3, 5, 1.0, 0.0)
    assert "Expanding node root with 8 samples and score = 0.375" in caplog.messages
    for position, node in enumerate(tree.nodes):
        assert all(child > position for child in node.child_indices)
    nodes_before = len(tree.nodes)
    tree.build_decision_tree()
    assert len(tree.nodes) == nodes_before


def test_children_of_the_left_subtree_come_first(people):
    tree = RateTree(people, threshold=2.0, min_samples=1, split_on_features=["age"])
    tree.build_decision_tree()
    assert [tree.nodes[i].child_indices for i in range(5)] == [[1, 2], [], [3, 4], [5, 6], [7, 8]]
    assert all("<=" in tree.nodes[i].x_mask or ">" in tree.nodes[i].x_mask for i in range(1, len(tree.nodes)))


def test_disjoint_mask_attaches_conditions_to_the_comparison_rows(people):
    tree = RateTree(people, y=people, disjoint_mask=True, threshold=0.9, split_on_features=["city"])
    tree.build_decision_tree()
    assert tree.nodes[0].y_dataset is people
    assert all(node.y_mask == node.x_mask for node in tree.nodes[1:])


def test_a_stopped_root_is_the_whole_tree(people):
    tree = RateTree(people, min_samples=100)
    tree.build_decision_tree()
    assert len(tree.nodes) == 1 and tree.nodes[0].score == 0.375


class NanTree(RateTree):
    def score_split(self, anode, split_value, split_feature, split_symbol):
        sizes, _, scores, score = super().score_split(anode, split_value, split_feature, split_symbol)
        return sizes, None, scores, (math.nan if split_value == "Lyon" else score)


def test_nan_split_scores_and_empty_sides_are_no_split(people):
    tree = NanTree(people, threshold=0.9, split_on_features=["city"])
    assert tree.find_best_split(tree_root(tree))[3] == "Paris"
    # Lyon first in order and NaN: never the best, although the first one tried.
    only_nan = NanTree(people, split_on_features=["city"])
    only_nan.score_candidates = lambda anode, f, s, c: [((3, 5), None, (0.1, 0.2), math.nan)] * len(c.values)
    assert only_nan.find_best_split(tree_root(only_nan)) is None
    empty = RateTree(people, split_on_features=["city"])
    empty.score_candidates = lambda anode, f, s, c: [((0, 8), None, (None, 0.4), 0.9)] * len(c.values)
    assert empty.find_best_split(tree_root(empty)) is None


def tree_root(tree):
    root = TreeNode(tree.x)
    root.score = tree.calculate_score(root)
    return root


@pytest.mark.parametrize(
    ("mode", "ages", "expected"),
    [(SplitMode.MEDIAN, [1.0, 2.0, 3.0, 10.0], (2.5,)), (SplitMode.MEDIAN, [1.0, 5.0, 5.0], (11 / 3,)), (SplitMode.PERCENTILES, [3.0, 3.0, 3.0], None)],
)
def test_continuous_candidate_thresholds(mode, ages, expected):
    frame = pd.DataFrame({"age": ages, "label": [0] * len(ages)})
    tree = RateTree(make_dataset(frame, [], ["age"]), cont_split_mode=mode, min_samples=60)
    found = tree._continuous_candidates(tree_root(tree), "age")
    assert (found.values if found is not None else None) == expected


def test_awkward_values_name_segments_and_select_exactly_the_rows_scored(awkward_frame):
    dataset = make_dataset(awkward_frame, categorical=["city `x` and"], continuous=["age"])
    tree = RateTree(dataset, threshold=0.95, min_samples=20, max_depth=4)
    tree.build_decision_tree()
    assert len(tree.nodes) > 5
    column_values = {"city `x` and": awkward_frame["city `x` and"], "age": awkward_frame["age"]}
    expected_rows = {0: np.ones(len(awkward_frame), dtype=bool)}
    for position, node in enumerate(tree.nodes):
        rows = expected_rows[position]
        assert node.number_of_samples == rows.sum() == tree.scored.get(node.x_mask, rows.sum())
        for child in node.child_indices:
            *_, last = parse_condition(tree.nodes[child].x_mask)
            column = column_values[last.column]
            side = {"==": column == last.value, "!=": column != last.value, "<=": column <= last.value, ">": column > last.value}
            expected_rows[child] = rows & side[("==", "!=", "<", "<=", ">", ">=")[last.op]].to_numpy()
    segments = tree.get_all_segments(include_segments_below_min=True, simplify=False)
    assert set(segments) == {"all"} | {node.segment_name for node in tree.nodes[1:]}
    simplified = tree.get_segments()
    assert '[label = "`city \\`x\\` and` != \\"a and b\\""]' in tree.as_dot()
    assert simplified and all(key.count("`city \\`x\\` and`") <= 1 and key.count("`age`") <= 1 for key in simplified)


def test_listings_and_summaries(people):
    tree = RateTree(people, threshold=0.9, split_on_features=["city"])
    tree.build_decision_tree()
    segments = tree.get_segments()
    assert list(segments) == ['`city`  == "Paris"']
    assert segments['`city`  == "Paris"'] == SegmentSummary(None, 1.0, 3, 8, '`city` == "Paris"', "")
    everything = tree.get_all_segments(simplify=False)
    assert list(everything) == ["all", '`city` != "Paris"', '`city` != "Paris" and `city` == "Lyon"', '`city` == "Paris"']
    assert everything["all"].parent_business_rule is None and everything["all"].raw_business_rule == ""


def test_get_all_segments_leaves_out_nodes_of_min_samples_rows(people):
    tree = RateTree(people, min_samples=3, threshold=0.9, split_on_features=["city"])
    tree.build_decision_tree()
    assert '`city` == "Paris"' not in tree.get_all_segments(simplify=False)
    assert '`city` == "Paris"' in tree.get_all_segments(simplify=False, include_segments_below_min=True)


class PlainTree(BaseDecisionTree):
    def calculate_score(self, anode):
        return None

    def better_split_score(self, ascore1, ascore2, split1=None, split2=None):
        return super().better_split_score(ascore1, ascore2)

    def score_split_categorical(self, anode, split_value, split_feature):
        raise AssertionError

    score_split_continuous = score_split_categorical

    def get_real_name(self, afeature, avalue):
        return super().get_real_name(afeature, avalue)

    def is_node_segment_valid(self, anode):
        return super().is_node_segment_valid(anode)

    def exceeds_threshold(self, anode):
        return anode.number_of_samples == 120


def test_dot_text_of_a_grown_tree(people):
    tree = PlainTree(people, min_samples=150)
    scores_rows = [(0.1234, 500, ""), (0.8, 120, "`age` <= 30.5"), (0.05, 380, "`age` > 30.5")]
    for score, rows, name in scores_rows:
        node = TreeNode(people, number_of_samples=rows, segment_name=name)
        node.score = score
        tree.nodes.append(node)
    tree.nodes[0].child_indices = [1, 2]
    tree.nodes[1].parent_index = tree.nodes[2].parent_index = 0
    assert tree.as_dot() == (
        'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n'
        '0 [label = "score = 0.1234\nsize = 500", color = blue, shape=circle]\n'
        '0 -> 1 [label = "`age` <= 30.5"]\n'
        '0 -> 2 [label = "`age` > 30.5"]\n'
        '2 [label = "score = 0.0500\nsize = 380", color = blue, shape=circle]\n'
        '1 [label = "score = 0.8000\nsize = 120", color = red, shape=square]\n'
        "\n}"
    )
    tree.nodes = []
    assert tree.as_dot() == 'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n\n}'


def test_dot_labels_and_names_escape_double_quotes(people):
    tree = RateTree(people, threshold=0.9, split_on_features=["city"])
    assert tree.get_real_name("city", 'Pa"ris') == '"Pa\\"ris"'
    tree.build_decision_tree()
    assert '0 -> 1 [label = "`city` == \\"Paris\\""]' in tree.as_dot()
    assert "score = None" not in tree.as_dot()


class Encoder:
    def __init__(self, names):
        self.names = names

    def inverse_transform(self, codes):
        return [self.names[code] for code in codes]


COLOURS = Encoder(["blue", "red", "white"])


@pytest.fixture
def coded():
    frame = pd.DataFrame(
        {
            "age": [10.0, 20.0, 30.0, 40.0],
            "score": [0.1, 0.2, 0.3, 0.4],
            "colour": [1, 0, 2, 1],
            "grade": [1, 2, 3, 1],
            "shade": [0, 1, 2, 0],
            "cid": [1, 2, 3, 4],
            "label": [0, 1, 0, 1],
        }
    )
    features = ["age", "score", "colour", "grade", "shade", "cid"]
    from ovix_vantrel.core.datasets.pandas import SimplePandasDataset

    return SimplePandasDataset(
        x_train=frame[features],
        y_train=frame["label"],
        feature_names=features,
        categorical_features=["colour", "grade", "shade"],
        continuous_features=["age", "score"],
        id_features=["cid"],
        target_name="label",
    )


@pytest.mark.parametrize(
    ("name", "simplified"),
    [
        ('`age` > 30.0 and `colour` == "red" and `age` <= 60.5 and `age` > 40.0', '40.0 < `age` <= 60.5 and `colour`  == "red"'),
        ('`colour` != "red" and `colour` != "blue"', 'not `colour` in ["blue", "red"]'),
        ("`score` <= 0.75 and `age` > 30 and `score` <= 0.5 and `age` > 0.00001", "`age` > 30.0 and `score` <= 0.5"),
        ("`score` > 0.00001", "`score` > 1e-05"),
        ("`grade` != 1 and `grade` != 3", "`grade` == 2"),
        ("`grade` != 1", "`grade` != 1"),
        ('`colour` == "a and b" and `colour` != "red"', '`colour`  == "a and b"'),
        ("`cid` == 3 and `age` <= 5", "`age` <= 5.0"),
        ("`cid` == 3", ""),
        ("", ""),
        ('`colour` == "say \\"hi\\" and `x`"', '`colour`  == "say \\"hi\\" and `x`"'),
    ],
)
def test_simplified_names(coded, name, simplified):
    tree = RateTree(coded, encoders={"colour": COLOURS})
    assert tree.simplify_segment_name(name) == simplified


@pytest.mark.parametrize(
    ("grades", "excluded", "simplified"),
    [
        ([1, 2, 3, 4, 5], [1, 2, 3], "`grade` in [4, 5]"),
        ([1, 2, 3, 4, 5], [1, 2], "not `grade` in [1, 2]"),
        ([1, 2], [1, 2], "`grade` in []"),
        ([9, 10, 11], [10, 9], "`grade` == 11"),
    ],
)
def test_exclusions_narrowed_by_the_known_categories(grades, excluded, simplified):
    frame = pd.DataFrame({"grade": grades, "label": [0] * len(grades)})
    tree = RateTree(make_dataset(frame, ["grade"], []), encoders={})
    assert tree.simplify_segment_name(" and ".join(f"`grade` != {g}" for g in excluded)) == simplified


def test_exclusions_without_categories_sort_as_texts(coded):
    assert RateTree(coded).simplify_segment_name("`grade` != 10 and `grade` != 9") == "not `grade` in [10, 9]"


def test_real_names(coded):
    tree = RateTree(coded, encoders={"colour": COLOURS, "shade": Encoder(["light", "mid", "dark"]), "age": Encoder(["x", "y"])})
    assert tree.cat_sets["shade"] == {"light", "mid", "dark"} and tree.cat_sets["grade"] == {1, 2, 3}
    assert tree.get_real_name("score", 30.5) == "30.5"
    assert tree.get_real_name("colour", 1) == '"red"' and tree.cat_sets["colour"] == {"blue", "red", "white"}
    assert RateTree(coded).get_real_name("colour", 1) == "1"
    assert tree.get_real_name("shade", 2.0) == '"dark"'
    assert tree.get_real_name("age", 1) == '"y"'
    assert tree.get_real_name("grade", 2) == "2"


def test_has_valid_children(people):
    tree = RateTree(people, threshold=0.6, min_samples=1, find_most_granular=True, split_on_features=["age"])
    tree.build_decision_tree()
    leaves = [node for node in tree.nodes if node.isleaf()]
    assert not any(tree.has_valid_children(leaf) for leaf in leaves)
    assert tree.has_valid_children(tree.nodes[0]) is any(tree.exceeds_threshold(n) for n in tree.nodes[1:])


def test_an_abstract_tree_cannot_be_made(people):
    class Half(OvixBaseDecisionTree):
        def calculate_score(self, anode):
            return 0.0

    with pytest.raises(TypeError):
        Half(people)
