"""Growing a drift-scored dataset segment tree: one native call per column and node against one
condition evaluation per candidate split.

The scorer is the population stability index of one feature between a base and a comparison dataset
over fixed bins. The reference tree scores every candidate by evaluating its two side conditions on
both datasets and binning the selected rows; the kernel tree takes the candidates' side counts and the
per-threshold histograms from the datasets in one pass per column and node. Both grow the same tree.
"""

from __future__ import annotations

import time

import numpy as np
import pandas as pd

from bench import report, scaled
from ovix_vantrel.core.algorithms.abstract_dataset_decision_tree import RIGHT_SYMBOL, OvixBaseDecisionTree
from ovix_vantrel.core.datasets.pandas import SimplePandasDataset

ROWS = 1_000_000
FEATURES = [f"f{k}" for k in range(10)]
SCORED = "f0"
BINS = 10


def make_dataset(rows: int, seed: int, drift: bool) -> SimplePandasDataset:
    rng = np.random.default_rng(seed)
    columns = {name: rng.normal(0, 1 + k / 10, rows) for k, name in enumerate(FEATURES)}
    if drift:
        # The scored feature drifts where f3 is high and f5 low.
        region = (columns["f3"] > 0.8) & (columns["f5"] < 0.0)
        columns[SCORED] = np.where(region, columns[SCORED] + 1.5, columns[SCORED])
    frame = pd.DataFrame(columns)
    return SimplePandasDataset(
        x_train=frame,
        y_train=pd.Series(np.zeros(rows, dtype=np.int64), name="label"),
        feature_names=FEATURES,
        categorical_features=[],
        continuous_features=FEATURES,
        target_name="label",
    )


def psi(expected: np.ndarray, actual: np.ndarray):
    if expected.sum() == 0 or actual.sum() == 0:
        return None
    e = np.maximum(expected / expected.sum(), 1e-4)
    a = np.maximum(actual / actual.sum(), 1e-4)
    return float(np.sum((e - a) * np.log(e / a)))


class ConditionDriftTree(OvixBaseDecisionTree):
    """Scores each candidate through its side conditions, one evaluation per side and dataset."""

    def __init__(self, x, y, edges, **kwargs):
        super().__init__(x, y, **kwargs)
        self.edges = edges

    def histogram(self, dataset, condition: str) -> np.ndarray:
        values = np.asarray(dataset.get_segment_data(SCORED, self.dataset_segment, condition), dtype=np.float64)
        return np.histogram(values, bins=self.edges)[0]

    def calculate_score(self, anode):
        return psi(self.histogram(self.x, anode.x_mask), self.histogram(self.y, anode.x_mask))

    def score_split(self, anode, split_value, split_feature, split_symbol):
        sides = [
            self.split_condition(anode, split_value, symbol, split_feature)
            for symbol in (split_symbol, RIGHT_SYMBOL[split_symbol])
        ]
        sizes = tuple(self.x.filter_count(side, self.dataset_segment) for side in sides)
        scores = tuple(psi(self.histogram(self.x, side), self.histogram(self.y, side)) for side in sides)
        return sizes, None, scores, combine(scores)


def combine(scores):
    present = [score for score in scores if score is not None]
    return max(present) if present else None


class NativeDriftTree(ConditionDriftTree):
    """Scores a whole column at once from the datasets' per-threshold histograms."""

    def score_candidates(self, anode, split_feature, split_symbol, candidates):
        if split_symbol != "<=":
            return super().score_candidates(anode, split_feature, split_symbol, candidates)
        thresholds = list(candidates.values)
        bands = [
            dataset.split_band_histograms(split_feature, thresholds, SCORED, self.edges, self.dataset_segment, anode.x_mask)
            for dataset in (self.x, self.y)
        ]
        at_most = [np.cumsum(band, axis=0)[:-1] for band in bands]
        above = [band.sum(axis=0) - left for band, left in zip(bands, at_most)]
        results = []
        for k in range(len(thresholds)):
            scores = (psi(at_most[0][k], at_most[1][k]), psi(above[0][k], above[1][k]))
            sizes = (int(candidates.left[k]), int(candidates.right[k]))
            results.append((sizes, None, scores, combine(scores)))
        return results


def grow(tree_class, x, y, edges, min_samples):
    tree = tree_class(x, y, edges, threshold=100.0, max_depth=4, min_samples=min_samples)
    tree.build_decision_tree()
    return tree


def main(size_scale: float = 1.0) -> None:
    rows = scaled(ROWS, size_scale, minimum=400)
    min_samples = max(2, rows // 10)  # grids of 9, 4, 1 and 1 thresholds per level keep the reference run short
    base, comparison = make_dataset(rows, 1, drift=False), make_dataset(rows, 2, drift=True)
    both = np.concatenate([base.features[SCORED].to_numpy(), comparison.features[SCORED].to_numpy()])
    edges = np.linspace(both.min(), both.max(), BINS + 1)

    timings = {}
    trees = {}
    for name, tree_class in (("native", NativeDriftTree), ("conditions", ConditionDriftTree)):
        # Fresh datasets each time, so neither tree finds the other's masks in the datasets' caches.
        x, y = make_dataset(rows, 1, drift=False), make_dataset(rows, 2, drift=True)
        start = time.perf_counter()
        trees[name] = grow(tree_class, x, y, edges, min_samples)
        timings[name] = time.perf_counter() - start

    def shape(tree):
        return [(node.x_mask, node.number_of_samples, node.score, node.child_indices) for node in tree.nodes]

    same = shape(trees["native"]) == shape(trees["conditions"])
    note = f"{'same tree' if same else 'TREES DIFFER'}, {len(trees['native'].nodes)} nodes"
    report(f"drift tree depth 4  n={rows:>9,} x {len(FEATURES)}", timings["native"], timings["conditions"], note)
