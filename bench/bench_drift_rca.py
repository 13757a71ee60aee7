"""The feature-drift root-cause scan of a snapshot (scan_drift_metrics_rca, population stability index)
over a 10^6 x 10 numeric pair of datasets in which one feature drifts inside one segment, recorded in a
scratch library database.

Project: the operation. Reference: growing the same drift trees directly on the same frames; the
ratio shows what the operation (pipeline, bin edges, segment naming, issues, events, database) adds
to its trees' own time (1.00x: nothing). Its peak memory is measured in a fresh child interpreter.
"""

from __future__ import annotations

import re
import statistics

import numpy as np
import pandas as pd

from bench import report, report_memory, scaled
from bench.bench_drift_scan import ScratchDatabase, best_of
from ovix_vantrel.core import projects
from ovix_vantrel.core.algorithms import OvixDriftDecisionTreePandas
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.datasets.utils import calculate_histogram_bin_breakpoints
from ovix_vantrel.core.measures import psi
from ovix_vantrel.core.pipelines._segment_search import two_percent_of

ROWS = 1_000_000
FEATURES = [f"f{k}" for k in range(10)]
# Each run grows ten trees over a million rows; the two sides take turns, so that neither alone
# pays for first touching the frames' memory, and each keeps its best time.
REPEATS = 2
# The operation's interval for distances, and the drift trees' default depth.
UPPER_BOUND = 0.2
MAX_DEPTH = 5


def make_frames(rows: int, seed: int = 5):
    """Base and comparison frames; in the comparison, f0 drifts where f3 > 0.8 and f5 < 0."""
    rng = np.random.default_rng(seed)

    def frame(drifted: bool) -> pd.DataFrame:
        columns = {name: rng.normal(0, 1 + k / 10, rows) for k, name in enumerate(FEATURES)}
        if drifted:
            planted = (columns["f3"] > 0.8) & (columns["f5"] < 0.0)
            columns["f0"] = np.where(planted, columns["f0"] + 1.5, columns["f0"])
        columns["y"] = rng.integers(0, 2, rows)
        return pd.DataFrame(columns)

    return frame(False), frame(True)


def make_snapshot(base_frame: pd.DataFrame, comparison_frame: pd.DataFrame):
    """The two frames as datasets and their drift snapshot, recorded in the current library database."""
    build = dict(label="y", register_creation=False)
    base = SimpleDatasetBuilder.datasets(training_features=base_frame, name="base", **build)
    comparison = SimpleDatasetBuilder.datasets(training_features=comparison_frame, name="comparison", **build)
    snapshot = projects.open("bench").snapshots.create(
        name="drift", dataset=base, comparison_dataset=comparison, model=None
    )
    return base, comparison, snapshot


def grow_trees(base_frame: pd.DataFrame, comparison_frame: pd.DataFrame, base, comparison) -> None:
    """The trees the operation grows, one per feature, with its settings."""
    min_samples = two_percent_of(base.number_of_samples)
    for name in FEATURES:
        edges = calculate_histogram_bin_breakpoints(base_dataset=base, comparison_dataset=comparison, feature_name=name)
        tree = OvixDriftDecisionTreePandas(
            x=base_frame, y=comparison_frame, score_feature=name, measure=psi, continuous=FEATURES, categorical=[],
            maximize=True, threshold=UPPER_BOUND, min_samples=min_samples, max_depth=MAX_DEPTH, breakpoints=edges,
            is_categorical=False,
        )
        tree.build_decision_tree()
        tree.get_segments()
        tree.get_all_segments(include_segments_below_min=True)


def main(size_scale: float = 1.0) -> None:
    rows = scaled(ROWS, size_scale, minimum=400)
    base_frame, comparison_frame = make_frames(rows)
    with ScratchDatabase():
        base, comparison, snapshot = make_snapshot(base_frame, comparison_frame)
        results = []

        def scan() -> None:
            results.append(snapshot.scan_drift_metrics_rca(drift_measures=["psi"]))

        frames = (
            pd.DataFrame(base.features, columns=base.feature_names),
            pd.DataFrame(comparison.features, columns=comparison.feature_names),
        )
        tree_times, scan_times = [], []
        for _ in range(REPEATS):
            tree_times.append(best_of(lambda: grow_trees(*frames, base, comparison), 1))
            scan_times.append(best_of(scan, 1))
        tree_seconds, scan_seconds = statistics.median(tree_times), statistics.median(scan_times)
    segments, issues, _ = results[-1]
    rules = dict(zip(segments["name"], segments["business_rule"]))
    # The tree stops at the first segment beyond the bound, so it may report the planted segment or
    # a part of the data that holds it (`f3` above some value).
    planted = re.compile(r"`f3` >|`f5` <=")
    found = [rules[name] for name, feature in zip(issues["segment"], issues["feature"]) if feature == "f0"]
    overhead = scan_seconds / tree_seconds - 1.0
    report(
        f"drift RCA scan {rows:>9,}x{len(FEATURES)}", scan_seconds, tree_seconds,
        f"reference: its trees grown directly; the operation adds {overhead:+.0%} to them (goal at most +20%); "
        f"f0 issues {len(found)}, around the planted segment: {any(planted.search(rule) for rule in found)}",
    )
    from bench.bench_snapshot_scale import MEMORY_GOAL, peak_above_baseline, run_child

    memory = run_child("drift_rca", rows)
    step = memory["steps"]["drift_rca"][0]
    before = step["resident_before_mib"] - memory["baseline_mib"]
    frames_mib, masks = memory["frames_mib"], memory["result_masks_mib"]
    report_memory(f"drift RCA scan {rows:,}x{len(FEATURES)} peak memory", peak_above_baseline(memory, "drift_rca"),
                  frames_mib, MEMORY_GOAL,
                  f"of which resident before the scan began (the caller's frames, the datasets' own copies, the "
                  f"snapshot): {before:.1f} MiB ({before / frames_mib:.2f}x); the row masks of the "
                  f"{memory['segments']} segments in the returned table: {masks:.1f} MiB ({masks / frames_mib:.2f}x)")
