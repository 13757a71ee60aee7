"""Drift verdicts on data that did not change and on data that did: random halves of real tables of
unlike kinds give few verdicts (no more than random splits allow at the scans' noise level), while
planted shifts are found at small and large sizes; issues carry the noise level they passed, and the
Spark back-end gives the verdicts and levels of pandas."""

from collections import defaultdict

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.db.models import Scan
from ovix_vantrel.core.measures.split_noise import NOISE_LEVEL
from ovix_vantrel.core.snapshots.snapshot_scans import (
    CategoricalDataMetricsScan,
    ConceptDriftMetricScan,
    DistributionChangeMetricScan,
    DriftMetricScan,
    TargetDriftMetricScan,
)

from .real_tables import TABLES, datasets, halves, read_table, snapshot_of

SEEDS = range(12)
SCANS = {"feature": DriftMetricScan, "target": TargetDriftMetricScan, "concept": ConceptDriftMetricScan}
# Twice the noise level: the fixed seeds leave a calibrated verdict some room, while the bound alone
# flagged most features of the small tables.
ALLOWED_SHARE = 2 * NOISE_LEVEL


def _verdicts(snapshot, kinds=SCANS):
    """(kind, measure) -> [flagged, tested] of each scan's aggregates."""
    counted = defaultdict(lambda: [0, 0])
    for kind in kinds:
        _, _, aggregates = SCANS[kind].scan(snapshot=snapshot)
        for _, row in aggregates.iterrows():
            measure = getattr(row["measure"], "__name__", row["measure"])
            counted[kind, measure][0] += int(row["issues_found"])
            counted[kind, measure][1] += int(row["total_issues_tested"])
    return counted


@pytest.mark.parametrize("table", list(TABLES))
def test_random_halves_of_a_real_table_are_rarely_drift(db, make_snapshot, table):
    frame = read_table(table)
    counted = defaultdict(lambda: [0, 0])
    for seed in SEEDS:
        for key, (found, tested) in _verdicts(snapshot_of(make_snapshot, table, *halves(frame, seed))).items():
            counted[key][0] += found
            counted[key][1] += tested
    # The target is one column: its few verdicts are checked over all tables together below. A test (a
    # p-value) carries its level already.
    shares = {key: found / tested for key, (found, tested) in counted.items()
              if tested and key[0] != "target" and key[1] != "kolmogorov_smirnov"}
    # Wine classes and complication kinds are the classes of a target: the earth mover's distance over their
    # numbering is not taken.
    untaken = {("concept", "earth_mover_distance")} if table in ("wine", "patients") else set()
    assert len(shares) == 5 - len(untaken) and not untaken & set(shares)
    assert {key: share for key, share in shares.items() if share > ALLOWED_SHARE} == {}


def test_random_halves_give_no_target_drift_beyond_the_noise_level(db, make_snapshot):
    counted = defaultdict(lambda: [0, 0])
    for table in TABLES:
        frame = read_table(table)
        for seed in SEEDS:
            snapshot = snapshot_of(make_snapshot, table, *halves(frame, seed))
            for key, (found, tested) in _verdicts(snapshot, ["target"]).items():
                if key[1] == "kolmogorov_smirnov":
                    continue
                counted[key][0] += found
                counted[key][1] += tested
    assert {key: found / tested for key, (found, tested) in counted.items() if found / tested > ALLOWED_SHARE} == {}


def _planted(rows, shift, seed=0):
    """A base frame and a comparison frame of ``rows`` rows each; ``shift`` names what changed."""
    rng = np.random.default_rng(seed)

    def frame(changed):
        x = rng.normal(10.0, 2.0, rows)
        shares = [0.5, 0.3, 0.2]
        names = ["low", "mid", "high"]
        if changed and shift == "mean":
            x = x + 2.0
        if changed and shift == "spread":
            x = 10.0 + (x - 10.0) * 2.5
        if changed and shift == "shares":
            shares = [0.2, 0.3, 0.5]
        if changed and shift == "new category":
            shares, names = [0.35, 0.2, 0.15, 0.3], names + ["new"]
        return pd.DataFrame({"x": x, "grade": rng.choice(names, rows, p=shares), "y": rng.integers(0, 2, rows)})

    return frame(False), frame(True)


def _planted_snapshot(make_snapshot, base, comparison):
    datasets = [SimpleDatasetBuilder.datasets(training_features=frame, label="y", cat_col=["grade"], name=name,
                                              register_creation=False)
                for name, frame in (("base", base), ("comparison", comparison))]
    return make_snapshot(datasets[0], comparison_dataset=datasets[1])


@pytest.mark.parametrize("rows", [1_000, 100_000])
@pytest.mark.parametrize("shift, feature", [
    ("mean", "x"), ("spread", "x"), ("shares", "grade"), ("new category", "grade"),
])
def test_planted_shifts_are_found_and_carry_their_noise_level(db, make_snapshot, rows, shift, feature):
    base, comparison = _planted(rows, shift)
    snapshot = _planted_snapshot(make_snapshot, base, comparison)
    _, issues, _ = DriftMetricScan.scan(snapshot=snapshot, drift_measures=["jensen_shannon"])
    assert list(issues["feature"]) == [feature]
    (issue,) = issues.itertuples()
    assert 0 < issue.noise_level < 0.1 < issue.measure_value
    # Large data is judged as before: the noise of 100,000 rows is far below the bound.
    if rows == 100_000:
        assert issue.noise_level < 0.05
    stored = db.query(Scan).one().issues
    assert [record.noise_level for record in stored] == pytest.approx([issue.noise_level])


def test_a_test_carries_no_noise_level_of_its_own(db, make_snapshot):
    """A p-value is judged against its level, its bound: the row says it passed no other."""
    base, comparison = _planted(1_000, "mean")
    snapshot = _planted_snapshot(make_snapshot, base, comparison)
    _, issues, _ = DriftMetricScan.scan(snapshot=snapshot, drift_measures=["kolmogorov_smirnov"])
    assert list(issues["feature"]) == ["x"] and issues["noise_level"].isna().all()
    assert [record.noise_level for record in db.query(Scan).one().issues] == [None]


def test_a_changed_relation_to_the_label_is_concept_drift_beyond_the_noise_level(db, make_snapshot):
    base, comparison = _planted(1_000, "none")
    comparison = comparison.assign(y=(comparison["x"] > 10).astype(int))
    snapshot = _planted_snapshot(make_snapshot, base, comparison)
    _, issues, _ = ConceptDriftMetricScan.scan(snapshot=snapshot)
    assert set(issues["feature"]) == {"x"}
    assert (issues["measure_value"] > issues["noise_level"]).all() and (issues["noise_level"] > 0).all()


# ---------------------------------------------------------------- the Spark back-end


@pytest.mark.parametrize("table, seed, categorical", [
    ("patients", 1, None),
    # Categories written as whole numbers (risk deciles 1-10, counts of juvenile offences) beside text ones.
    ("compas", 2, ["decile_score", "juv_fel_count", "sex", "age_cat", "race", "c_charge_degree"]),
])
def test_spark_gives_the_verdicts_and_noise_levels_of_pandas(db, make_snapshot, spark, monkeypatch, table, seed,
                                                             categorical):
    pytest.importorskip("pyspark")
    import ovix_vantrel.spark  # noqa: F401 - switches the Spark back-end on
    from ovix_vantrel.spark.datasets import SimpleSparkDatasetBuilder

    if categorical is not None:
        monkeypatch.setitem(TABLES, table, (TABLES[table][0], categorical))
    base, comparison = halves(read_table(table), seed)
    # One numeric column moved by a standard deviation and one category grown, so that issues with noise
    # levels are there to compare beside the halves' few.
    label, categorical = TABLES[table]
    numeric = [name for name in base.columns if name not in categorical and name != label]
    comparison = comparison.copy()
    comparison[numeric[0]] += base[numeric[0]].std()
    if categorical:
        grown = comparison.index[: len(comparison) // 3]
        comparison.loc[grown, categorical[0]] = base[categorical[0]].mode()[0]
    on_pandas = snapshot_of(make_snapshot, table, base, comparison)

    def on_spark_builder(training_features, **arguments):
        return SimpleSparkDatasetBuilder.datasets(training_features=spark.createDataFrame(training_features),
                                                  **arguments)

    on_spark = snapshot_of(make_snapshot, table, base, comparison, build=on_spark_builder)
    # The bins of the data's own edges, and bins of a count the caller chose, which Spark counts apart.
    runs = [(scan, {}) for scan in SCANS.values()] + [(DriftMetricScan, {"number_of_bins": 8})] + [
        (scan, {"features": None}) for scan in (DistributionChangeMetricScan, CategoricalDataMetricsScan)]
    for scan, arguments in runs:
        (_, pandas_issues, pandas_aggregates), (_, spark_issues, spark_aggregates) = (
            scan.scan(snapshot=snapshot, **arguments) for snapshot in (on_pandas, on_spark))
        assert list(spark_aggregates["issues_found"]) == list(pandas_aggregates["issues_found"])
        assert list(spark_aggregates["total_issues_tested"]) == list(pandas_aggregates["total_issues_tested"])
        columns = ["name", "feature", "noise_level", "family_level"]
        assert scan is not DriftMetricScan or spark_issues["noise_level"].notna().sum() >= 1 + bool(categorical)
        pd.testing.assert_frame_equal(spark_issues[columns].reset_index(drop=True),
                                      pandas_issues[columns].reset_index(drop=True), rtol=1e-12)


# ---------------------------------------------------------------- the drift pipelines


@pytest.mark.parametrize("table", ["wine", "diabetes"])
def test_the_drift_pipelines_judge_random_halves_and_shifts_as_the_scans_do(table):
    from ovix_vantrel.core.pipelines.identify_concept_drift_pipeline import IdentifyConceptDriftPipeline
    from ovix_vantrel.core.pipelines.identify_drift_pipeline import IdentifyFeatureDriftPipeline

    frame = read_table(table)
    flagged, tested = 0, 0
    for seed in range(4):
        base, comparison = halves(frame, seed)
        comparison = comparison.copy()
        comparison[frame.columns[0]] += 2 * frame[frame.columns[0]].std()
        both = datasets(table, base, comparison)
        for pipeline in (IdentifyFeatureDriftPipeline(datasets=both), IdentifyConceptDriftPipeline(datasets=both)):
            pipeline.run()
            distances = [issue for issue in pipeline.issues if not np.isnan(issue.noise_level)]
            assert all(issue.measure_value > issue.noise_level for issue in distances)
            shifted = [issue for issue in distances if issue.feature == frame.columns[0]]
            if isinstance(pipeline, IdentifyFeatureDriftPipeline):
                # The moved column is found at these sizes; the others are drift no more often than noise.
                assert shifted
            flagged += len(distances) - len(shifted)
            tested += sum(aggregate.total_issues_tested for aggregate in pipeline.aggregate_issues
                          if getattr(aggregate.measure, "__name__", "") != "kolmogorov_smirnov")
    assert flagged <= ALLOWED_SHARE * tested
