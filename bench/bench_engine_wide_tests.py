"""The engine's test path on wide data (bench/engine_scripts/wide_data.py: a 675x1000 numeric frame
with gaps, and a TF-IDF of a text column with a logistic regression) against the library scan each
test calls, on the same data in the same run.

The script is scanned as the daemon scans it and each recommended test below runs as a test
request does (binding, dataset, snapshot, scan, result record, RCA plan). The reference is what a
library user does with the same data: a dataset of the frame (the sparse matrix made dense), a
snapshot, the scan. Two lines per test: a test that builds its datasets (the first on its data)
against the library with its build, and a later test on the same data against the library scan
on a built dataset. Target: each within 2x of its reference.
"""

from __future__ import annotations

import json
import os
import tempfile
from pathlib import Path

import pandas as pd

from bench import alternating_medians, report, scaled

SCRIPT = Path(__file__).parent / "engine_scripts" / "wide_data.py"
TARGET = 2.0
# alias, variable of the line it is bound to, snapshot operation, what the reference's datasets hold
TESTS = (
    ("missing_data", "wide", "scan_missing_data"),
    ("duplicate_rows", "wide", "scan_duplicate_rows"),
    ("missing_data", "x_train", "scan_missing_data"),
    ("model_feature_drift", "model", "scan_drift_metrics"),
)


def _scanned(script: Path):
    from ovix_vantrel.engine.daemons.utils import (
        chdir_project_workspace,
        default_code_scanner_factory,
        default_test_recommender_repo_factory,
        generate_recommendations,
        scan_file,
    )

    scanner = default_code_scanner_factory(None)
    with chdir_project_workspace(str(script), str(script.parent)):
        result = scan_file(code_scanner=scanner, path=str(script))
    if result.scan_errors is not None:
        raise RuntimeError(f"{script.name} failed under the scanner: {result.scan_errors}")
    records = generate_recommendations(default_test_recommender_repo_factory(), result, str(script))
    return result, records


def _record(records: list, alias: str, variable: str) -> dict:
    for record in records:
        if record["ovix_api"] == f"ovix.{alias}" and record["code_line"].split(": ", 1)[1].startswith(variable):
            return record
    raise RuntimeError(f"no {alias} test was recommended on {variable}")


def _library_datasets(namespace: dict, variable: str):
    """The datasets a library user builds of the same data, as (dataset, comparison, model)."""
    from ovix_vantrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
    from ovix_vantrel.core.models.model import Model
    from ovix_vantrel.engine.implementations.runners.ovix_test_runner import NO_TARGET_COLUMN, NO_TARGET_VALUE

    if variable == "model":
        def dense(matrix) -> pd.DataFrame:
            return pd.DataFrame(matrix.toarray(), columns=[f"col{i + 1}" for i in range(matrix.shape[1])])

        train = SimpleDatasetBuilder.datasets(validation_features=dense(namespace["x_train"]),
                                              validation_target=namespace["train"]["label"].reset_index(drop=True))
        test = SimpleDatasetBuilder.datasets(validation_features=dense(namespace["x_test"]),
                                             validation_target=namespace["test"]["label"].reset_index(drop=True))
        model = namespace["model"]
        return train, test, Model(model_architecture=model, model_fitted=model)
    value = namespace[variable]
    frame = value if isinstance(value, pd.DataFrame) else pd.DataFrame(value.toarray())
    frame = frame.assign(**{NO_TARGET_COLUMN: NO_TARGET_VALUE})
    return SimpleDatasetBuilder.dataset(features=frame, label=NO_TARGET_COLUMN), None, None


def main(size_scale: float = 1.0) -> None:
    rows, columns = scaled(675, size_scale, minimum=60), scaled(1000, size_scale, minimum=12)
    os.environ["OVIX_BENCH_ROWS"], os.environ["OVIX_BENCH_COLUMNS"] = str(rows), str(columns)
    with tempfile.TemporaryDirectory(prefix="ovix-bench-engine-") as home:
        os.environ.setdefault("XDG_DATA_HOME", home)
        from bench.bench_drift_scan import ScratchDatabase

        with ScratchDatabase():
            _measure(rows, columns, repeats=3 if size_scale >= 0.05 else 1)


def _measure(rows: int, columns: int, repeats: int) -> None:
    from ovix_vantrel.core import projects
    from ovix_vantrel.engine.daemons.utils import default_rca_recommender_repo_factory, run_test
    from ovix_vantrel.engine.implementations.runners import ovix_test_runner

    result, records = _scanned(SCRIPT)
    namespace: dict = {"__name__": "__main__", "__file__": str(SCRIPT)}
    exec(compile(SCRIPT.read_text(), str(SCRIPT), "exec"), namespace)
    rca = default_rca_recommender_repo_factory()
    print(f"{rows}x{columns} frame: {len(records)} tests recommended", flush=True)
    for alias, variable, operation in TESTS:
        record = _record(records, alias, variable)

        def engine_test() -> None:
            reply = run_test(scan_results=result, rca_recommender=rca, line_number=record["line_no"],
                             test_config=json.loads(json.dumps(record["content"])), telemetry=None)
            if not reply["test_ran"]:
                raise RuntimeError(f"{alias} on {variable} did not run: {reply}")

        def engine_first_test() -> None:
            ovix_test_runner._BUILT_DATASETS.pop(result, None)  # as the first test on this data
            engine_test()

        built = _library_datasets(namespace, variable)

        def library_scan(datasets=None) -> None:
            dataset, comparison, model = datasets or _library_datasets(namespace, variable)
            snapshot = projects.open(name="bench").snapshots.create(
                name=alias, dataset=dataset, comparison_dataset=comparison, model=model)
            getattr(snapshot, operation)()

        engine_test()  # warm-up: imports, the project, the caches of the library
        first, library = alternating_medians([engine_first_test, library_scan], repeats)
        later, scan_only = alternating_medians([engine_test, lambda: library_scan(built)], repeats)
        # "kernel" is the engine's test and "reference" the library: a ratio above 0.5 is within the target.
        report(f"{alias} on {variable}, first test", first, library,
               f"engine/library = {first / library:.2f} (target {TARGET})")
        report(f"{alias} on {variable}, later test", later, scan_only,
               f"engine/library scan = {later / scan_only:.2f} (target {TARGET})")
