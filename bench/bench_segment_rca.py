"""The segment root-cause scans of a snapshot against their plain scans, at 10^5 rows x 10 features
with a four-value category, each with its default measures, recorded in a scratch library database.

Project: the root-cause scan. Reference: the plain scan it explains (the same measures over the
whole datasets). The goal is the root-cause scan within 100x its plain scan.

The accuracy and bias root-cause scans search the 10^5 comparison rows, held as the validation rows of
a dataset whose training rows are the base frame, with a logistic regression fitted on those (the
category one-hot encoded); the bias dataset adds a protected column. The bias line runs every bias
metric but individual fairness: that metric finds each row's nearest neighbours within its group,
afresh on every side of every candidate (about 1,800 neighbour searches over up to 50,000 rows at
the root alone), which no sweep shares; at 3,000 rows its tree takes minutes.
"""

from __future__ import annotations

import statistics
import time

import numpy as np
import pandas as pd

from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder

from bench import report, scaled
from bench.bench_drift_scan import ScratchDatabase, best_of
from ovix_vantrel.core import projects
from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from ovix_vantrel.core.metrics.bias import BIAS_METRICS_REGISTRY
from ovix_vantrel.core.models import Model

ROWS = 100_000
NUMERIC = [f"f{k}" for k in range(9)]
CATEGORY = "region"
FEATURES = NUMERIC + [CATEGORY]
GOAL = 100.0
# The accuracy root cause alone at ten times the rows, against its plain scan.
LARGE_ROWS = 1_000_000
LARGE_GOAL = 5.0
REPEATS = 1
PROTECTED = "sex"
BIAS = BiasParams(PROTECTED, 1, 0, 1, 0)
# Every bias metric but the one that searches neighbours afresh on each side (see above).
SWEPT_BIAS_METRICS = [metric.__name__ for metric in BIAS_METRICS_REGISTRY
                      if metric.__name__ not in ("individual_fairness", "individual_fairness_cf")]


def make_frames(rows: int, seed: int = 7):
    """Base and comparison frames; in the comparison, f0 and the label drift where f3 > 0.8 and the
    region is "north", and the label's relation to f1 changes there."""
    rng = np.random.default_rng(seed)

    def frame(drifted: bool) -> pd.DataFrame:
        columns = {name: rng.normal(0, 1 + k / 10, rows) for k, name in enumerate(NUMERIC)}
        columns[CATEGORY] = rng.choice(["east", "north", "south", "west"], rows)
        label = (columns["f1"] + rng.normal(0, 1, rows) > 0).astype(int)
        if drifted:
            planted = (columns["f3"] > 0.8) & (columns[CATEGORY] == "north")
            columns["f0"] = np.where(planted, columns["f0"] + 1.5, columns["f0"])
            label = np.where(planted, 1 - label, label)
        columns["y"] = label
        return pd.DataFrame(columns)

    return frame(False), frame(True)


def make_snapshot(base_frame: pd.DataFrame, comparison_frame: pd.DataFrame):
    build = dict(label="y", cat_col=[CATEGORY], cont_col=NUMERIC, register_creation=False)
    base = SimpleDatasetBuilder.datasets(training_features=base_frame, name="base", **build)
    comparison = SimpleDatasetBuilder.datasets(training_features=comparison_frame, name="comparison", **build)
    return projects.open("bench").snapshots.create(name="rca", dataset=base, comparison_dataset=comparison, model=None)


def make_model_snapshot(base_frame: pd.DataFrame, comparison_frame: pd.DataFrame, bias: bool):
    """A snapshot of the comparison rows as validation rows, with a model fitted on the base rows; with
    ``bias`` a bias dataset whose protected column the model favours where f2 > 0."""
    frames = []
    for seed, frame in enumerate((base_frame, comparison_frame)):
        frames.append(frame.assign(**{PROTECTED: np.random.default_rng(seed).integers(0, 2, len(frame))}))
    if bias:
        favoured = (frames[1][PROTECTED] == 1) & (frames[1]["f2"] > 0)
        frames[1].loc[favoured, "y"] = 1
    build = dict(training_features=frames[0], validation_features=frames[1], label="y", cat_col=[CATEGORY],
                 cont_col=NUMERIC, name="validated", register_creation=False)
    dataset = (BiasDatasetBuilder.datasets(bias_params=BIAS, **build) if bias
               else SimpleDatasetBuilder.datasets(**build))
    encoded = ColumnTransformer([("category", OneHotEncoder(), [CATEGORY])], remainder="passthrough")
    model = Model(model_architecture=make_pipeline(encoded, LogisticRegression()), model_label="logistic")
    model.fit(dataset.features_training, dataset.target_training)
    extra = {"bias_params": BIAS} if bias else {}
    return projects.open("bench").snapshots.create(name="model", dataset=dataset, model=model, **extra)


def metric_cases(base_frame: pd.DataFrame, comparison_frame: pd.DataFrame):
    accuracy = make_model_snapshot(base_frame, comparison_frame, bias=False)
    bias = make_model_snapshot(base_frame, comparison_frame, bias=True)
    return [
        ("accuracy RCA", lambda: accuracy.scan_accuracy_metrics_rca(), lambda: accuracy.scan_accuracy_metrics()),
        ("bias RCA, no indiv. fairness", lambda: bias.scan_bias_metrics_rca(metric_filter=SWEPT_BIAS_METRICS),
         lambda: bias.scan_bias_metrics(metric_filter=SWEPT_BIAS_METRICS)),
    ]


def main(size_scale: float = 1.0) -> None:
    rows = scaled(ROWS, size_scale, minimum=400)
    base_frame, comparison_frame = make_frames(rows)
    with ScratchDatabase():
        snapshot = make_snapshot(base_frame, comparison_frame)
        cases = [
            ("drift RCA", lambda: snapshot.scan_drift_metrics_rca(features=FEATURES),
             lambda: snapshot.scan_drift_metrics(features=FEATURES)),
            ("drift RCA, psi", lambda: snapshot.scan_drift_metrics_rca(features=FEATURES, drift_measures=["psi"]),
             lambda: snapshot.scan_drift_metrics(features=FEATURES, drift_measures=["psi"])),
            ("target drift RCA", lambda: snapshot.scan_target_drift_metrics_rca(),
             lambda: snapshot.scan_target_drift_metrics()),
            ("concept drift RCA", lambda: snapshot.scan_concept_drift_metrics_rca(),
             lambda: snapshot.scan_concept_drift_metrics()),
        ]
        cases += metric_cases(base_frame, comparison_frame)
        for name, rca, plain in cases:
            rca_times, plain_times = [], []
            for _ in range(REPEATS):
                plain_times.append(best_of(plain, 1))
                rca_times.append(best_of(rca, 1))
            rca_seconds, plain_seconds = statistics.median(rca_times), statistics.median(plain_times)
            times = rca_seconds / plain_seconds if plain_seconds > 0 else float("inf")
            verdict = "within" if times <= GOAL else "OVER"
            report(f"{name} {rows:>9,}x{len(FEATURES)}", rca_seconds, plain_seconds,
                   f"reference: its plain scan; the RCA takes {times:.0f}x it ({verdict} the goal of at most "
                   f"{GOAL:.0f}x)")
        large_accuracy(scaled(LARGE_ROWS, size_scale, minimum=400))


def large_accuracy(rows: int) -> None:
    """The accuracy root cause at the large size against its plain scan, and how it reports the planted
    segment (f3 above 0.8 in the north, where the labels are flipped): the issue whose rule best matches
    it, that rule's precision and recall on the planted rows (goal: one rule, both at least 0.99), and how
    many issues the search raised beside it (goal: none but those on the planted rows)."""
    base_frame, comparison_frame = make_frames(rows)
    accuracy = make_model_snapshot(base_frame, comparison_frame, bias=False)
    plain_seconds = best_of(accuracy.scan_accuracy_metrics, 1)
    start = time.perf_counter()
    segments, issues, _ = accuracy.scan_accuracy_metrics_rca()
    rca_seconds = time.perf_counter() - start
    times = rca_seconds / plain_seconds if plain_seconds > 0 else float("inf")
    report(f"accuracy RCA {rows:>9,}x{len(FEATURES)}", rca_seconds, plain_seconds,
           f"reference: its plain scan; the RCA takes {times:.1f}x it ({'within' if times <= LARGE_GOAL else 'OVER'} "
           f"the goal of at most {LARGE_GOAL:.0f}x); {planted_finding(accuracy, segments, issues, comparison_frame)}")


def planted_finding(snapshot, segments, issues, frame: pd.DataFrame) -> str:
    """The best issue rule's precision and recall on the planted rows, and the issues beside it."""
    from ovix_vantrel.core.datasets.abstract_dataset import DatasetSegment

    planted = ((frame["f3"] > 0.8) & (frame[CATEGORY] == "north")).to_numpy()
    rules = dict(zip(segments["name"], segments["business_rule"]))
    scored = []
    for name, metric in zip(issues["segment"], issues["metric"]):
        rows = np.asarray(snapshot.dataset.get_eval(DatasetSegment.VALIDATION, rules[name]), dtype=bool)
        hits = int((rows & planted).sum())
        scored.append((hits / max(1, rows.sum()), hits / planted.sum(), metric, rules[name]))
    if not scored:
        return "planted segment NOT found (no issue)"
    precision, recall, metric, rule = max(scored, key=lambda found: min(found[0], found[1]))
    on_planted = sum(1 for found in scored if found[0] >= 0.9)
    met = precision >= 0.99 and recall >= 0.99 and on_planted == len(scored)
    return (f"planted segment as {metric} issue \"{rule}\" (precision {precision:.3f}, recall {recall:.3f}); "
            f"{len(scored)} issue(s), {len(scored) - on_planted} off the planted rows ({'goal met' if met else 'goal NOT met'})")
