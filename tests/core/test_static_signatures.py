"""What a type checker sees of the public calls: an editor's completion and its misspelt-keyword
warnings come from the same static reading, so mypy is run over calls as a user writes them."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import ovix_vantrel

pytest.importorskip("mypy")

# The folder the imported package lies in: an editable install maps the package through an import
# hook, which a type checker does not run, so it is told where the sources are.
_SOURCES = Path(ovix_vantrel.__file__).resolve().parents[1]

_IMPORTS = """\
from typing import Any
import pandas as pd
from ovix_vantrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from ovix_vantrel.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from ovix_vantrel.spark.datasets.builders import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder
from ovix_vantrel.core.snapshots.snapshots import Snapshot
from ovix_vantrel.core.snapshots import EmbeddingsSnapshot, RecommenderSnapshot, TimeseriesSnapshot
from ovix_vantrel.core import projects
from ovix_vantrel.agent.prompts import PydanticPrompt
from ovix_vantrel.core.metrics.anomaly import anomaly_metric
from ovix_vantrel.core.pipelines.data_issues_pipeline import IdentifyDataIssuesPipeline
from ovix_vantrel.core.pipelines.data_issues_pipeline.core import get_abstractdataset_issues
from ovix_vantrel.core.pipelines.ge_pipeline import GEPipeline
from ovix_vantrel.core.pipelines.identify_drift_pipeline import IdentifyFeatureDriftPipeline
from ovix_vantrel.engine.client import http_client
from ovix_vantrel.engine.entities.scanner import agentstate_objects
"""

# Each case is the body of a function of its own; `expected` is a pattern every report on the
# case's lines must match together (None: the case must pass without any report).
CASES = {
    "builder, keywords as documented": (
        'SimpleDatasetBuilder.from_dataframe(df, target_feature="y", random_seed=3)',
        None,
    ),
    "builder, misspelt keyword": (
        'SimpleDatasetBuilder.from_dataframe(df, target_featur="y")',
        r'Unexpected keyword argument "target_featur"',
    ),
    "builders, every constructor and factory called as documented": (
        """
        SimpleDatasetBuilder.from_split_dataframes(df, None, df, target_feature="y", dataset_name="d")
        SimpleDatasetBuilder().add_train_test_valid_splits((0.6, 0.2, 0.2), random_seed=1)
        SimpleDatasetBuilder.dataset(df, label="y", train_valid_test_splits=(0.8, 0.2, 0.0), register_creation=False)
        BiasDatasetBuilder.from_dataframe(df, target_feature="y", protected_feature="group", retain_protected_feature=True)
        BiasDatasetBuilder.from_split_nparrays(anything, anything, anything, ["a", "y"], protected_feature="a")
        BiasDatasetBuilder.datasets(training_features=df, bias_params=anything, remove_protected_from_features=False)
        SimpleSparkDatasetBuilder.from_spark_dataframe(anything, splits=(0.5, 0.5, 0.0), target_feature="y")
        BiasSparkDatasetBuilder.from_split_spark_dataframes(anything, predicted_feature="p", protected_feature="g")
        """,
        None,
    ),
    "builder, argument of the wrong type": (
        'SimpleDatasetBuilder.from_dataframe(df, random_seed="3")',
        r'Argument "random_seed" to "from_dataframe" of "SimpleDatasetBuilder" has incompatible type "str"',
    ),
    "bias builder, misspelt protected keyword": (
        'BiasDatasetBuilder.from_split_dataframes(df, protected_feture="group")',
        r'Unexpected keyword argument "protected_feture"',
    ),
    # The Spark bias constructors name the prediction column `predicted_feature`.
    "Spark bias builder, the plain builder's keyword": (
        'BiasSparkDatasetBuilder.from_spark_dataframe(anything, prediction_feature="p", protected_feature="g")',
        r'Unexpected keyword argument "prediction_feature"',
    ),
    "Spark factory, misspelt keyword": (
        'SimpleSparkDatasetBuilder.datasets(training_features=anything, lable="y")',
        r'Unexpected keyword argument "lable"',
    ),
    "builder factory lists its parameters": (
        "reveal_type(SimpleDatasetBuilder.datasets)",
        r"training_features.*testing_target.*label.*cat_col.*name.*register_creation",
    ),
    "grouped scan operation lists its parameters": (
        "reveal_type(Snapshot.scan_drift_metrics)",
        r"thresholds.*drift_measures",
    ),
    "pipelines and steps, keywords as documented": (
        """\
        IdentifyFeatureDriftPipeline(datasets=anything, threshold_lower=0.1, ignore_upper=True, number_of_bins=5)
        IdentifyDataIssuesPipeline(datasets=anything, filter_ids=["id"], range_feature_filter=["age"])
        get_abstractdataset_issues(anything, anything, search_for_unknown_features=False)
        GEPipeline(dataset=anything, json_suite=[])
        PydanticPrompt(imports="import pandas as pd")
        anomaly_metric(custom_metric_callable=len)
        """,
        None,
    ),
    "pipeline, misspelt keyword": (
        "GEPipeline(dataset=anything, json_suit=[])",
        r'Unexpected keyword argument "json_suit" for "GEPipeline"',
    ),
    "data-issue search, misspelt keyword": (
        "get_abstractdataset_issues(anything, anything, range_filter=['age'])",
        r'Unexpected keyword argument "range_filter"',
    ),
    # A pipeline ending in **kwargs takes any extra keyword, yet its own parameters keep their types.
    "pipeline option of the wrong type": (
        'IdentifyFeatureDriftPipeline(datasets=anything, threshold_lower="high")',
        r'"threshold_lower" to "IdentifyFeatureDriftPipeline" has incompatible type "str"; expected "float"',
    ),
    "pipeline lists its search options": (
        "reveal_type(IdentifyDataIssuesPipeline)",
        r"filter_ids.*search_for_missing_features.*range_feature_filter",
    ),
    "prompt, misspelt keyword": (
        'PydanticPrompt(import_="import os")',
        r'Unexpected keyword argument "import_"',
    ),
    "module settings and agent types have declared types": (
        """\
        reveal_type(http_client.DASHBOARD_BASE_URL)
        reveal_type(agentstate_objects.PydanticAgent)
        """,
        r'"str \| None".*"type \| None"',
    ),
    "scan class, tested values by name": (
        """
        from ovix_vantrel.core.snapshots.snapshot_scans import ConceptDriftMetricScan, DriftMetricScan
        DriftMetricScan.execute(snapshot=snapshot, thresholds={"psi": (0.0, 0.2)}, drift_measures=["psi"], features=["a"])
        ConceptDriftMetricScan.execute(snapshot=snapshot, ignore_lower_threshold=True, number_of_bins=5)
        """,
        None,
    ),
    "scan class execute lists its tested values": (
        """
        from ovix_vantrel.core.snapshots.snapshot_scans import AccuracyMetricScan
        reveal_type(AccuracyMetricScan.execute)
        """,
        r"thresholds.*ignore_lower_threshold.*ignore_upper_threshold.*metric_filter",
    ),
    "registry and single-check scans list their parameters": (
        """
        from ovix_vantrel.core.snapshots.snapshot_scans import CategoricalDataMetricsScan, OutlierScan
        reveal_type(CategoricalDataMetricsScan.execute)
        reveal_type(OutlierScan.execute)
        """,
        r"ignore_upper_threshold.*features.*metric_filter.*threshold: float =, features",
    ),
    "duplicate-row scan, snapshot and features by position": (
        """
        from ovix_vantrel.core.snapshots.snapshot_scans import DatasetDuplicateRowScan
        DatasetDuplicateRowScan.execute(snapshot, ["a", "b"])
        """,
        None,
    ),
    "leakage measures, misspelt keyword": (
        """
        from ovix_vantrel.core.snapshots.snapshot_scans import TargetLeakageScan
        TargetLeakageScan.validate_correlation_measures(continuous_continous_measure="pearsons")
        """,
        r'Unexpected keyword argument "continuous_continous_measure"',
    ),
    "leakage operation lists the measure names": (
        "reveal_type(Snapshot.scan_target_leakage)",
        r"leakage_threshold: float =, continuous_continuous_measure: str =, categorical_categorical_measure: str =, "
        r"categorical_continuous_measure: str =, binary_continuous_measure: str =, issue_storage_limit: int =\)",
    ),
    "root-cause operation lists its test and its segment search": (
        "reveal_type(Snapshot.scan_concept_drift_metrics_rca)",
        r"concept_drift_measures.*features.*minimum_segment_size.*find_most_granular.*encoders.*\*\*kwargs",
    ),
    "data scan lists its search options": (
        "reveal_type(snapshot.scan_data_issues)",
        r"filter_ids.*search_for_missing_features.*range_feature_filter.*duplicate_features_subset",
    ),
    "grouped scan operations, keywords as documented": (
        """\
        snapshot.scan_drift_metrics(thresholds={"psi": (0.0, 0.2)}, drift_measures=["psi"], features=["age"])
        snapshot.scan_bias_metrics_rca(metric_filter=["accuracy"], minimum_segment_size=5, find_most_granular=True)
        snapshot.scan_data_issues(search_for_unknown_features=False, range_feature_filter=["age"])
        snapshot.scan_target_leakage(0.5, "pearsons", "cramersv", "kendall")
        """,
        None,
    ),
    "operation ending in **kwargs takes the measures' keywords": (
        'snapshot.scan_drift_metrics(number_of_bins=5, bucket_type="quantiles")',
        None,
    ),
    "threshold scan, misspelt keyword": (
        'snapshot.scan_bias_metrics(metric_filtr=["accuracy"])',
        r'Unexpected keyword argument "metric_filtr" for "scan_bias_metrics"',
    ),
    "root-cause scan, misspelt keyword": (
        'snapshot.scan_target_drift_metrics_rca(drift_measure=["psi"])',
        r'Unexpected keyword argument "drift_measure" for "scan_target_drift_metrics_rca"',
    ),
    "scan passing keywords on, misspelt keyword": (
        """\
        snapshot.scan_drift_metrics(drift_measure=["psi"])
        snapshot.scan_accuracy_metrics(ignore_lower_treshold=True)
        snapshot.scan_target_drift_metrics(number_of_bin=5)
        snapshot.scan_concept_drift_metrics(bucket_type="bins")
        """,
        r'"drift_measure" for "scan_drift_metrics".*"ignore_lower_treshold" for "scan_accuracy_metrics".*'
        r'"number_of_bin" for "scan_target_drift_metrics".*"bucket_type" for "scan_concept_drift_metrics"',
    ),
    "root-cause drift scans passing tree keywords on, misspelt keyword": (
        """\
        snapshot.scan_drift_metrics_rca(minimum_segment_sise=50)
        snapshot.scan_concept_drift_metrics_rca(max_dept=2)
        snapshot.scan_drift_metrics_rca(max_tree_depth=2, number_of_bins=5)
        snapshot.scan_concept_drift_metrics_rca(max_depth=2, split_on_features=["age"])
        """,
        r'"minimum_segment_sise" for "scan_drift_metrics_rca".*"max_dept" for "scan_concept_drift_metrics_rca"',
    ),
    "snapshot without a model, as documented": (
        'projects.open("census").snapshots.create(name="s", dataset=anything, comparison_dataset=anything, model=None)',
        None,
    ),
    "modality scans, keywords as documented": (
        """\
        recommender: RecommenderSnapshot = anything
        recommender.scan_accuracy_metrics(100, relevance_threshold=3.0, k=5, threshold_interval=(0.1, 1.0),
                                          metric_filter=["ndcg"], pred_test=anything, label_test=anything)
        embeddings: EmbeddingsSnapshot = anything
        embeddings.scan_drift_metrics(metric_thresholds={"encoding_drift": (0.0, 0.1)}, ignore_upper_threshold=False)
        series: TimeseriesSnapshot = anything
        series.scan_timeseries_metrics(period=7, nlags=5, z_threshold=2.5)
        """,
        None,
    ),
    "modality scans, misspelt keywords": (
        """\
        recommender: RecommenderSnapshot = anything
        recommender.scan_accuracy_metrics(relevance_treshold=3.0)
        embeddings: EmbeddingsSnapshot = anything
        embeddings.scan_drift_metrics(metric_tresholds={})
        series: TimeseriesSnapshot = anything
        series.scan_timeseries_metrics(periods=7)
        """,
        r'"relevance_treshold" for "scan_accuracy_metrics".*"metric_tresholds" for "scan_drift_metrics".*'
        r'"periods" for "scan_timeseries_metrics"',
    ),
    "recommender scan lists its settings": (
        "reveal_type(RecommenderSnapshot.scan_accuracy_metrics)",
        r"issue_storage_limit: int =, relevance_threshold: float =, k: int =, threshold_interval: tuple\[float, float\] =",
    ),
    "grouped scan operation, argument of the wrong type": (
        'snapshot.scan_bias_metrics_rca(minimum_segment_size="5")',
        r'"minimum_segment_size" .* incompatible type "str"; expected "int \| None"',
    ),
}


def _checked_file(folder: Path) -> tuple[Path, dict[str, range]]:
    lines = _IMPORTS.splitlines()
    spans = {}
    for number, (name, (body, _)) in enumerate(CASES.items()):
        lines.append(f"def case_{number}(df: pd.DataFrame, snapshot: Snapshot, anything: Any) -> None:")
        first = len(lines) + 1
        lines.extend(textwrap.indent(textwrap.dedent(body), "    ").splitlines())
        spans[name] = range(first, len(lines) + 1)
    path = folder / "calls.py"
    path.write_text("\n".join(lines) + "\n")
    return path, spans


@pytest.fixture(scope="module")
def reports(tmp_path_factory) -> dict[str, list[str]]:
    folder = tmp_path_factory.mktemp("static")
    path, spans = _checked_file(folder)
    run = subprocess.run(
        [
            sys.executable, "-m", "mypy",
            # Only the calls are checked; the package and its dependencies are read for their types.
            "--follow-imports=silent", "--ignore-missing-imports", "--no-error-summary",
            "--cache-dir", str(folder / "cache"), str(path),
        ],
        capture_output=True, text=True, cwd=folder, timeout=600,
        env={**os.environ, "MYPYPATH": str(_SOURCES)},
    )
    assert run.returncode in (0, 1), run.stdout + run.stderr
    found: dict[str, list[str]] = {name: [] for name in CASES}
    for line in run.stdout.splitlines():
        match = re.match(rf"(?:.*/)?{path.name}:(\d+): (?:error|note): (.*)", line)
        assert match, f"mypy reported outside the cases: {line}"
        at = int(match.group(1))
        owner = next((name for name, span in spans.items() if at in span), None)
        assert owner, f"mypy reported outside the cases: {line}"
        found[owner].append(match.group(2))
    return found


@pytest.mark.parametrize("name", list(CASES))
def test_a_type_checker_reads_the_public_signatures(reports, name):
    expected = CASES[name][1]
    if expected is None:
        assert reports[name] == []
    else:
        assert reports[name] and re.search(expected, " ".join(reports[name])), reports[name]
