"""Growing the accuracy metric tree over frames and the exploratory tree.

Metric tree: the native column sweep (correct predictions counted per side of every threshold in one
sorted pass) against one accuracy call per side and candidate, on the same data, growing the same
tree. The per-candidate path takes minutes on a million rows, so the two are compared on a 100,000-row
sample and the native tree alone is timed on every row.

Exploratory tree: the default two-sample KS test scored by the native statistic (p-values by SciPy's
rules on it) against SciPy's ks_2samp on every side, growing the same tree.
"""

from __future__ import annotations

import time

import numpy as np
import pandas as pd

from bench import report, scaled
from ovix_vantrel.core.algorithms import OvixMetricDecisionTreePandas
from ovix_vantrel.core.algorithms.eda_decisiontree import OvixEDADecisionTree

ROWS = 1_000_000
COMPARED = 100_000
FEATURES = [f"f{k}" for k in range(10)]
EDA_ROWS = 100_000


def metric_data(rows: int, seed: int = 1):
    """Ten features; the model is wrong on 60% of the rows where f2 > 1 and f7 < 0, on 10% elsewhere."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({name: rng.normal(0, 1 + k / 10, rows) for k, name in enumerate(FEATURES)})
    y = rng.integers(0, 2, rows)
    wrong = np.where((x["f2"] > 1) & (x["f7"] < 0), 0.6, 0.1) > rng.random(rows)
    return x, pd.DataFrame({"label": y}), np.where(wrong, 1 - y, y)


def grow_metric(x, y, pred, native: bool):
    start = time.perf_counter()
    tree = OvixMetricDecisionTreePandas(
        x=x, y=y, predictions=pred, maximize=False, threshold=0.6, continuous=FEATURES, categorical=[],
        min_samples=max(20, len(x) // 100), max_depth=4,
    )
    tree.native_split_search = native
    tree.build_decision_tree()
    return tree, time.perf_counter() - start


def shape(tree):
    return [(node.segment_name, node.score, node.number_of_samples) for node in tree.nodes]


def eda_data(rows: int, seed: int = 2):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"sex": rng.choice(["f", "m"], rows), "age": rng.integers(18, 80, rows).astype(float)})
    y = rng.normal(size=rows) + np.where((x["sex"] == "f") & (x["age"] > 50), 0.5, 0.0)
    return x, y


def grow_eda(x, y, native: bool):
    start = time.perf_counter()
    OvixEDADecisionTree.native_split_search = native
    try:
        tree = OvixEDADecisionTree(
            x=x, y=y, categorical=["sex"], continuous=["age"], min_samples=max(20, len(x) // 20), max_depth=3
        )
    finally:
        OvixEDADecisionTree.native_split_search = True
    return tree, time.perf_counter() - start


def main(size_scale: float = 1.0) -> None:
    rows = scaled(ROWS, size_scale, minimum=400)
    compared = min(rows, scaled(COMPARED, size_scale, minimum=400))
    x, y, pred = metric_data(rows)
    sample = slice(0, compared)
    native, native_time = grow_metric(x.iloc[sample], y.iloc[sample], pred[sample], True)
    python, python_time = grow_metric(x.iloc[sample], y.iloc[sample], pred[sample], False)
    same = shape(native) == shape(python)
    report(
        f"accuracy tree n={compared:>9,} x {len(FEATURES)}", native_time, python_time,
        f"{'same tree' if same else 'TREES DIFFER'}, {len(native.nodes)} nodes",
    )
    whole, whole_time = grow_metric(x, y, pred, True)
    worst = min((node for node in whole.nodes if node.score is not None), key=lambda node: node.score)
    print(
        f"accuracy tree n={rows:,} x {len(FEATURES)} native: {whole_time:.2f} s, {len(whole.nodes)} nodes, "
        f"worst {worst.segment_name!r} at {worst.score:.3f} (a time alone: the per-candidate path is compared "
        f"at the smaller size above; lower is better)",
        flush=True,
    )

    eda_rows = scaled(EDA_ROWS, size_scale, minimum=400)
    ex, ey = eda_data(eda_rows)
    eda_native, eda_native_time = grow_eda(ex, ey, True)
    eda_scipy, eda_scipy_time = grow_eda(ex, ey, False)
    same = list(eda_native.get_segments()) == list(eda_scipy.get_segments())
    report(f"EDA tree KS n={eda_rows:>9,}", eda_native_time, eda_scipy_time, "same segments" if same else "SEGMENTS DIFFER")
