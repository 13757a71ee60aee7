"""IdentifyFeatureDriftPipeline over a 10^6 x 50 numeric pair of datasets.

Project: the pipeline (it measures the features on all cores). Reference: the bare drift measures
on the same columns one after the other on one thread; the ratio is the pipeline's speed-up. The
note gives what the pipeline (breakpoints, threshold test, issues) adds to the bare measures run
on the same cores.
"""

from __future__ import annotations

from bench import alternating_medians, scaled
from bench.bench_drift_scan import (
    COLUMNS,
    REPEATS,
    ROWS,
    bare_measures,
    make_frames,
    report_against_measures,
)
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

    pipeline_seconds, one_thread, all_cores = alternating_medians(
        [run_pipeline, lambda: bare_measures(base, comparison, features),
         lambda: bare_measures(base, comparison, features, max_workers=None)],
        REPEATS,
    )
    report_against_measures(f"drift pipeline {rows:>9,}x{COLUMNS}", pipeline_seconds, one_thread, all_cores,
                            f"pipeline (flagged {flagged[-1]})")
