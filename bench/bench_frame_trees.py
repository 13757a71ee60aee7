"""Growing the feature-drift segment tree over two frames (population stability index): the native
column sweep against one measure call per side and candidate, on the same data, growing the same tree.

The comparison frame is a copy of the base frame's distribution in which one feature drifts inside one
segment. Beside the same-data ratio, the native tree on every row is timed against the per-candidate
path on a 10,000-row sample (the size peers search). Last, on frames where the drift is planted in
ages 30 to 40 of one region, the native tree's top segment on every row is compared with that segment.
"""

from __future__ import annotations

import time

import numpy as np
import pandas as pd

from bench import report, scaled
from ovix_vantrel.core.algorithms import OvixDriftDecisionTreePandas

ROWS = 1_000_000
SAMPLE = 10_000
FEATURES = [f"f{k}" for k in range(9)]
SCORED = "score"


def make_frames(rows: int, seed: int = 1):
    """Base and comparison frames; in the comparison the score drifts where f3 > 0.8 and f5 < 0."""
    rng = np.random.default_rng(seed)

    def frame(drifted: bool) -> pd.DataFrame:
        columns = {SCORED: rng.normal(0, 1, rows)}
        columns.update({name: rng.normal(0, 1 + k / 10, rows) for k, name in enumerate(FEATURES)})
        if drifted:
            planted = (columns["f3"] > 0.8) & (columns["f5"] < 0.0)
            columns[SCORED] = np.where(planted, columns[SCORED] + 1.5, columns[SCORED])
        return pd.DataFrame(columns)

    return frame(False), frame(True)


def grow(x: pd.DataFrame, y: pd.DataFrame, native: bool) -> OvixDriftDecisionTreePandas:
    tree = OvixDriftDecisionTreePandas(
        x, y, SCORED, continuous=FEATURES, categorical=[], min_samples=max(20, len(x) // 100)
    )
    tree.native_split_search = native
    tree.build_decision_tree()
    return tree


def timed(x, y, native):
    start = time.perf_counter()
    tree = grow(x, y, native)
    return tree, time.perf_counter() - start


def shape(tree):
    return [(node.segment_name, node.score, node.number_of_samples, node.child_indices) for node in tree.nodes]


def region_frames(rows: int, seed: int = 11):
    """Base and comparison frames; in the comparison the score drifts at ages 30 to 40 of the north."""
    rng = np.random.default_rng(seed)

    def frame(drifted: bool) -> pd.DataFrame:
        columns = {
            SCORED: rng.normal(0, 1, rows),
            "age": rng.integers(18, 80, rows).astype(float),
            "region": rng.choice(["east", "north", "south", "west"], rows),
            "income": rng.normal(50, 10, rows),
        }
        if drifted:
            planted = (columns["age"] >= 30) & (columns["age"] <= 40) & (columns["region"] == "north")
            columns[SCORED] = np.where(planted, columns[SCORED] + 3.0, columns[SCORED])
        return pd.DataFrame(columns)

    return frame(False), frame(True)


def planted_segment(rows: int) -> str:
    x, y = region_frames(rows)
    start = time.perf_counter()
    tree = OvixDriftDecisionTreePandas(
        x, y, SCORED, categorical=["region"], continuous=["age", "income"], threshold=3.0, min_samples=max(20, rows * 15 // 1000)
    )
    tree.build_decision_tree()
    elapsed = time.perf_counter() - start
    segments = tree.get_segments()
    if not segments:
        return f"planted drift, {rows:,} rows: no segment found ({elapsed:.1f} s)"
    name, top = max(segments.items(), key=lambda item: item[1].score)
    planted = ((x["age"] >= 30) & (x["age"] <= 40) & (x["region"] == "north")).to_numpy()
    found = top.business_rule_or_mask
    inside = int((found & planted).sum())
    return (
        f"planted drift, {rows:,} rows: top segment {name!r} (score {top.score:.3f}) holds {inside / found.sum():.1%} "
        f"planted rows and {inside / planted.sum():.1%} of the planted segment ({elapsed:.1f} s native)"
    )


def main(size_scale: float = 1.0) -> None:
    rows = scaled(ROWS, size_scale, minimum=400)
    x, y = make_frames(rows)
    native, native_time = timed(x, y, True)
    python, python_time = timed(x, y, False)
    same = shape(native) == shape(python)
    note = f"{'same tree' if same else 'TREES DIFFER'}, {len(native.nodes)} nodes"
    report(f"frame drift tree n={rows:>9,} x {len(FEATURES) + 1}", native_time, python_time, note)

    sample = min(rows, scaled(SAMPLE, size_scale, minimum=200))
    picked = np.random.default_rng(2).choice(rows, sample, replace=False)
    _, sample_time = timed(x.iloc[picked], y.iloc[picked], False)
    report(f"all {rows:,} rows native / {sample:,}-row sample", native_time, sample_time)
    print(planted_segment(rows), flush=True)
