import sys

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.algorithms.abstract_dataset_decision_tree import RIGHT_SYMBOL, OvixBaseDecisionTree
from ovix_vantrel.core.datasets.pandas import SimplePandasDataset


def make_dataset(frame: pd.DataFrame, categorical, continuous, target="label"):
    features = [name for name in frame.columns if name != target]
    return SimplePandasDataset(
        x_train=frame[features],
        y_train=frame[target],
        feature_names=features,
        categorical_features=list(categorical),
        continuous_features=list(continuous),
        target_name=target,
    )


class RateTree(OvixBaseDecisionTree):
    """Scores a node by the share of its rows whose label is 1, and remembers the rows it scored."""

    def __init__(self, x, **kwargs):
        super().__init__(x, **kwargs)
        self.scored = {}

    def rate(self, condition):
        labels = self.x.get_segment_data(self.x.target_name, self.dataset_segment, condition)
        self.scored[condition] = len(labels)
        return float(labels.mean()) if len(labels) else None

    def calculate_score(self, anode):
        return self.rate(anode.x_mask)

    def score_split(self, anode, split_value, split_feature, split_symbol):
        left = self.split_condition(anode, split_value, split_symbol, split_feature)
        right = self.split_condition(anode, split_value, RIGHT_SYMBOL[split_symbol], split_feature)
        sizes = (self.x.filter_count(left, self.dataset_segment), self.x.filter_count(right, self.dataset_segment))
        scores = (self.rate(left), self.rate(right))
        present = [score for score in scores if score is not None]
        return sizes, None, scores, (max(present) if present else None)


@pytest.fixture
def awkward_frame():
    """Text values with quotes, backslashes, backquotes and "and"; a column name with a backquote."""
    rng = np.random.default_rng(7)
    cities = np.array(["O'Hara", "a and b", "back`tick", "slash\\", 'say "hi"', "plain"], dtype=object)
    n = 600
    city = cities[rng.integers(0, len(cities), n)]
    city[rng.random(n) < 0.05] = None
    age = rng.normal(40, 12, n).round(1)
    age[rng.random(n) < 0.05] = np.nan
    label = ((city == "a and b") | (city == "back`tick")) & (np.nan_to_num(age) > 35)
    return pd.DataFrame({"city `x` and": city, "age": age, "label": label.astype(np.int64)})


@pytest.fixture
def depth_under_recursion_limit():
    """Build a tree with the interpreter's recursion limit lowered to `limit`, and give the
    tree's depth: deeper than the limit only if growing it needs no interpreter stack."""

    def grow(build, limit: int) -> int:
        saved = sys.getrecursionlimit()
        sys.setrecursionlimit(limit)
        try:
            tree = build()
        finally:
            sys.setrecursionlimit(saved)
        deepest, stack = 0, [(tree, 0)]
        while stack:
            node, depth = stack.pop()
            deepest = max(deepest, depth)
            stack.extend((child, depth + 1) for child in node.children)
        return deepest

    return grow
