"""IdentifyFeatureDriftPipeline over a 10^6 x 50 numeric pair of datasets against the bare drift
measures on the same columns one after the other: what the pipeline (breakpoints, threshold test,
issues) adds, and what measuring features on separate threads wins back."""

from __future__ import annotations

from bench import report, scaled
from bench.bench_drift_scan import COLUMNS, REPEATS, ROWS, bare_measures, best_of, make_frames
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.pipelines import IdentifyFeatureDriftPipeline


def main(size_scale: float = 1.0) -> None:
    rows = scaled(ROWS, size_scale)
    base, comparison = make_frames(rows, COLUMNS)
    features = [c for c in base.columns if c != "y"]
    build = dict(label="y", register_creation=False)
    datasets = (
        SimpleDatasetBuilder.datasets(training_features=base, name="base", **build),
        SimpleDatasetBuilder.datasets(training_features=comparison, name="comparison", **build),
    )
    flagged = []

    def run_pipeline() -> None:
        pipeline = IdentifyFeatureDriftPipeline(datasets=datasets)
        pipeline.run()
        flagged.append(sorted({issue.feature for issue in pipeline.issues}))

    pipeline_seconds = best_of(run_pipeline, REPEATS)
    measure_seconds = best_of(lambda: bare_measures(base, comparison, features), REPEATS)
    overhead = pipeline_seconds / measure_seconds - 1.0
    report(f"drift pipeline {rows:>9,}x{COLUMNS}", measure_seconds, pipeline_seconds,
           f"pipeline adds {overhead:+.0%} (goal at most +20%); flagged {flagged[-1]}")
