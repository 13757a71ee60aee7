"""What the array segment tree declares: nodes over row masks, fixed results, abstract hooks, memos."""

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.algorithms import abstract_decision_tree as array_tree


class Scored(array_tree.OvixBaseDecisionTree):
    def calculate_score(self, anode):
        return 0.0

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        return (split_feature, list(split_function(self.get_x_masked_feature(anode, split_feature), split_value)), split_symbol)


@pytest.fixture
def tree():
    x = pd.DataFrame({"a": [1, 2, 3, 4], "b": [5, 6, 7, 8]})
    y = pd.DataFrame({"t": [0, 1, 0, 1]})
    return Scored(x, y, continuous=["a"], categorical=["b"])


def test_nodes_from_masks():
    empty = array_tree.TreeNode()
    assert (empty.x_mask, empty.x_int_mask, empty.number_of_samples, empty.depth, empty.segment_name) == ([], [], 0, 0, "")
    assert empty.y_mask is empty.x_mask and empty.parent_index == -1 and empty.score is None and empty.isleaf()
    node = array_tree.TreeNode(np.array([True, False, True]))
    assert node.x_int_mask == [0, 2] == node.y_int_mask and node.number_of_samples == 2


def test_defaults_fixed_results_and_split_functions(tree):
    assert (tree.min_samples, tree.max_depth, tree.disjoint_mask, tree.nodes) == (2, -1, False, [])
    assert (tree.number_of_samples, tree.number_of_features, tree.logger.name) == (4, 2, "Scored")
    assert tree.get_title() == "Abstract Decision Tree"
    assert tree.is_continuous("a") and tree.is_categorical("b") and tree.is_split_feature("b")
    node = array_tree.TreeNode(np.array([True, True, False, True]))
    assert tree.score_split_categorical(node, 6, "b") == ("b", [False, True, False], "==")
    assert tree.score_split_continuous(node, 2, "a") == ("a", [True, True, False], "<=")


def test_masked_accessors_are_memoised(tree):
    node = array_tree.TreeNode(np.array([False, True, True, False]))
    first = tree.get_y_masked_feature(node)
    assert first.tolist() == [1, 0] and tree.get_y_masked_feature(node) is first
    assert tree.get_x_masked(node).tolist() == [[2, 6], [3, 7]]
    for k in range(32):
        tree.get_y_masked_feature(array_tree.TreeNode(np.array([True, False, False, k % 2 == 0])))
    assert tree.get_y_masked_feature(node) is not first
    with pytest.raises(KeyError):
        tree.get_x_masked_feature(node, "missing")


def test_abstract_hooks_keep_partial_trees_from_being_made():
    class NoSplit(array_tree.OvixBaseDecisionTree):
        def calculate_score(self, anode):
            return 0.0

    frame = pd.DataFrame({"a": [1]})
    with pytest.raises(TypeError):
        NoSplit(frame, frame)
    with pytest.raises(TypeError):
        array_tree.BaseDecisionTree(frame, frame)
