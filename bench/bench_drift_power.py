"""The power a drift scan gives up by judging all its values as one family: planted shifts found by the
scan against a plain SciPy test of each feature at the same family level (Holm over the features).

A table of five numeric and three categorical features at 100, 500 and 2,500 rows a side; in each repeat
one feature is shifted in one way (its mean by 0.2 or 0.5 of its spread, its spread x1.5, one category's
share doubled, a new category at 2%). The scan finds a shift when it reports the shifted feature; the
reference when Holm's step-down at 5% over the features' p-values (Kolmogorov-Smirnov for a numeric
feature, the chi-square test of the counts for a categorical one) rejects it. Each line gives the two
shares found (their power ratio, the scan's share over SciPy's: at least 1.00 is as powerful) and the share
of repeats in which either reports a feature that did not change (a false alarm, at most 5% at its level);
the times are of all repeats, the scan's against SciPy's. Beside them, the same scan with each value judged
alone at its own level, as it was before the family verdict: the power given up, and the false alarms saved.
A new category is the categorical-data scan's to find, with its bound on the count of new categories set to 0
(its default, 1, counts a single new category as none; a drift distance calls 2% of new rows no drift by its
bound, the least change that counts); the other shifts are the drift scan's at its defaults.
"""

from __future__ import annotations

import logging
import time
from typing import Any, Dict, List, Tuple

import numpy as np
import pandas as pd
from scipy import stats

from bench.bench_drift_scan import BenchSnapshot
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.measures import family_level
from ovix_vantrel.core.snapshots.snapshot_scans import CategoricalDataMetricsScan, DriftMetricScan, _drift_thresholds

SIZES = (100, 500, 2_500)
REPEATS = 60
LEVEL = 0.05
NUMERIC = [f"x{i}" for i in range(5)]
CATEGORICAL = ["grade", "region", "channel"]
CATEGORIES = ["a", "b", "c", "d"]
SHARES = np.array([0.4, 0.3, 0.2, 0.1])
SHIFTS = ("mean +0.2 spread", "mean +0.5 spread", "spread x1.5", "share doubled", "new category at 2%")


def _frame(rng: np.random.Generator, rows: int, shift: str = "") -> pd.DataFrame:
    frame = {name: rng.normal(10.0, 2.0, rows) for name in NUMERIC}
    if shift.startswith("mean"):
        frame["x0"] = frame["x0"] + (0.2 if "0.2" in shift else 0.5) * 2.0
    if shift == "spread x1.5":
        frame["x0"] = 10.0 + (frame["x0"] - 10.0) * 1.5
    for name in CATEGORICAL:
        shares, names = SHARES, CATEGORIES
        if name == "grade" and shift == "share doubled":
            shares = np.array([0.3, 0.25, 0.25, 0.2])       # the last category's share 0.1 -> 0.2
        if name == "grade" and shift == "new category at 2%":
            shares, names = np.append(SHARES * 0.98, 0.02), CATEGORIES + ["new"]
        frame[name] = rng.choice(names, rows, p=shares)
    frame["y"] = rng.integers(0, 2, rows)
    return pd.DataFrame(frame)


def _shifted_feature(shift: str) -> str:
    return "x0" if shift.startswith(("mean", "spread")) else "grade"


def _scan_flags(base: pd.DataFrame, comparison: pd.DataFrame, shift: str) -> set:
    """The features the scan that tests the shift reports: the categorical-data scan for a new category
    (a drift distance calls 2% of new rows no drift by its bound, the least change that counts), the
    drift scan for the others."""
    build = dict(label="y", cat_col=CATEGORICAL, register_creation=False)
    snapshot = BenchSnapshot(None, SimpleDatasetBuilder.datasets(training_features=base, name="base", **build),
                             SimpleDatasetBuilder.datasets(training_features=comparison, name="comparison", **build))
    if shift.startswith("new category"):
        # One new category past its bound: the default bound (1) counts a single new category as none.
        result = CategoricalDataMetricsScan.run(snapshot, {"missing_categories": (0.0, 0.0)}, True, False, None, None,
                                                10_000)
    else:
        result = DriftMetricScan.run(snapshot, None, None, (None, None), 10_000, features=None)
    return {issue.feature for issue in result.issues}


def _alone_flags(base: pd.DataFrame, comparison: pd.DataFrame, shift: str) -> set:
    """The same scan with each value judged alone, at its own level, as before the family verdict."""
    saved = _drift_thresholds.judge_family
    _drift_thresholds.judge_family = lambda members, level=family_level.FAMILY_LEVEL: [
        family_level.FamilyVerdict(True, np.nan) for _ in members]
    try:
        return _scan_flags(base, comparison, shift)
    finally:
        _drift_thresholds.judge_family = saved


def _scipy_flags(base: pd.DataFrame, comparison: pd.DataFrame, shift: str) -> set:
    p_values: Dict[str, float] = {}
    for name in NUMERIC:
        p_values[name] = float(stats.ks_2samp(base[name], comparison[name]).pvalue)
    for name in CATEGORICAL:
        table = pd.crosstab(pd.concat([base[name], comparison[name]], ignore_index=True),
                            np.repeat([0, 1], [len(base), len(comparison)]))
        p_values[name] = float(stats.chi2_contingency(table.to_numpy()).pvalue)
    flagged, order = set(), sorted(p_values, key=p_values.get)
    for step, name in enumerate(order):
        if p_values[name] > LEVEL / (len(order) - step):
            break
        flagged.add(name)
    return flagged


def power_table(sizes: Tuple[int, ...] = SIZES, repeats: int = REPEATS) -> List[Dict[str, Any]]:
    """One row per (shift, size): the shares of repeats in which each finds the shift and raises a false alarm."""
    rows = []
    for size in sizes:
        for shift in SHIFTS:
            rng = np.random.default_rng([size, SHIFTS.index(shift)])
            found = {"scan": 0, "scipy": 0, "alone": 0}
            false = {"scan": 0, "scipy": 0, "alone": 0}
            seconds = {"scan": 0.0, "scipy": 0.0, "alone": 0.0}
            for _ in range(repeats):
                base, comparison = _frame(rng, size), _frame(rng, size, shift)
                for who, flags_of in (("scan", _scan_flags), ("scipy", _scipy_flags), ("alone", _alone_flags)):
                    start = time.perf_counter()
                    flagged = flags_of(base, comparison, shift)
                    seconds[who] += time.perf_counter() - start
                    found[who] += _shifted_feature(shift) in flagged
                    false[who] += bool(flagged - {_shifted_feature(shift)})
            rows.append({"size": size, "shift": shift, "repeats": repeats,
                         **{f"{who} found": found[who] / repeats for who in found},
                         **{f"{who} false alarms": false[who] / repeats for who in false},
                         **{f"{who} seconds": seconds[who] for who in seconds}})
    return rows


def main(size_scale: float = 1.0) -> None:
    from bench import report

    logging.disable(logging.WARNING)
    try:
        # The sizes are the point of the table: a smaller scale draws fewer repeats of each.
        repeats = max(2, int(round(REPEATS * min(1.0, size_scale))))
        sizes = SIZES if size_scale >= 1.0 else SIZES[:1]
        for row in power_table(sizes, repeats):
            scan, scipy = row["scan found"], row["scipy found"]
            power = f"{scan / scipy:.2f}" if scipy > 0 else ("1.00" if scan == 0 else "inf")
            report(f"drift power {row['shift']:<19} {row['size']:>5,}", row["scan seconds"], row["scipy seconds"],
                   f"reference: SciPy's tests with Holm over the features; found: scan {scan:.2f}, SciPy {scipy:.2f} "
                   f"(power ratio {power}, goal at least 1.00) of {row['repeats']} repeats; false alarms: scan "
                   f"{row['scan false alarms']:.2f}, SciPy {row['scipy false alarms']:.2f}; each value judged alone: "
                   f"found {row['alone found']:.2f}, false alarms {row['alone false alarms']:.2f}")
    finally:
        logging.disable(logging.NOTSET)
