"""A column declared categorical is compared as categories, whatever its values' type: no test of
order runs on it, so its verdict cannot hang on how its categories happen to be numbered."""

from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.snapshots.snapshot_scans import DriftMetricScan, TargetDriftMetricScan

COMPAS = Path(__file__).resolve().parents[2] / "data" / "compas.csv"
# Risk scores 1 to 10, written as whole numbers and declared categories, beside text categories.
CATEGORIES = ["decile_score", "sex", "race", "age_cat", "c_charge_degree"]
# Bounds low enough that the planted change passes them: what is left to judge is the noise.
THRESHOLDS = {"psi": (0.0, 0.01), "jensen_shannon": (0.0, 0.01)}


def _halves(frame, seed=3):
    order = np.random.default_rng(seed).permutation(len(frame))
    return frame.iloc[order[::2]].reset_index(drop=True), frame.iloc[order[1::2]].reset_index(drop=True)


def _issues(make_snapshot, scan, label, base, comparison):
    datasets = [SimpleDatasetBuilder.datasets(training_features=part, label=label, cat_col=CATEGORIES, name=name,
                                              register_creation=False)
                for name, part in (("base", base), ("comparison", comparison))]
    _, issues, aggregates = scan.scan(snapshot=make_snapshot(datasets[0], comparison_dataset=datasets[1]),
                                      thresholds=THRESHOLDS)
    tested = {getattr(measure, "__name__", measure): count
              for measure, count in zip(aggregates["measure"], aggregates["total_issues_tested"])}
    found = issues.assign(measure=[getattr(measure, "__name__", measure) for measure in issues["measure"]])
    return found[["feature", "measure", "measure_value", "noise_level"]].reset_index(drop=True), tested


@pytest.mark.parametrize("scan, label", [(DriftMetricScan, "two_year_recid"), (TargetDriftMetricScan, "decile_score")],
                         ids=["feature", "target"])
def test_categories_written_as_numbers_are_judged_alike_however_they_are_numbered(db, make_snapshot, scan, label):
    frame = pd.read_csv(COMPAS)
    codes = np.sort(frame["decile_score"].unique())
    renumbered = dict(zip(codes, np.random.default_rng(0).permutation(codes)))
    base, comparison = _halves(frame)
    # The comparison's lowest scores grow, as a change of the scored population would make them.
    comparison.loc[comparison.index[:150], "decile_score"] = codes[0]
    (issues, tested), (renumbered_issues, _) = (
        _issues(make_snapshot, scan, label, *(part.assign(decile_score=part["decile_score"].map(numbering))
                                             for part in (base, comparison)))
        for numbering in (lambda code: code, renumbered.get))
    assert {"psi", "jensen_shannon"} <= set(issues["measure"])
    assert "kolmogorov_smirnov" not in set(issues["measure"])
    pd.testing.assert_frame_equal(renumbered_issues, issues)
    if scan is TargetDriftMetricScan:
        assert tested["kolmogorov_smirnov"] == 0
