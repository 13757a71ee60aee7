"""Scans on data as users bring it, each value set beside the reference computed here: features with
missing values, small training sets, boolean and nullable boolean columns, text labels."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from ovix_vantrel.core import projects
from ovix_vantrel.core.datasets.abstract_dataset import DatasetSegment
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.models import Model

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning", "ignore::RuntimeWarning")

def _flag_column(flags: pd.Series, kind: str) -> pd.Series:
    """The planted flag as a column of the given kind; the kinds with missing values miss some."""
    if kind == "bool":
        return flags
    if kind == "nullable boolean":
        column = flags.astype("boolean")
        column.iloc[::50] = pd.NA
        return column
    if kind == "nullable integer":
        column = (flags.astype(int) * 3 + np.arange(len(flags)) % 2).astype("Int64")
        column.iloc[::40] = pd.NA
        return column
    if kind == "number":
        return flags * 2.5 + np.sin(np.arange(len(flags)))
    if kind == "category of numbers":
        turn = np.arange(len(flags)) % 3
        return pd.Series(pd.Categorical(np.where(flags, 7, turn), categories=[0, 1, 2, 7, 9]), index=flags.index)
    # Three texts without the flag, the labels wrong on two (`_wrong_rows`), so that the segment of the
    # wrong rows excludes two texts: a membership names them.
    turn = np.arange(len(flags)) % 3
    labels = np.where(flags, "it's \"in\" and out", np.where(turn == 0, "a third", np.where(turn == 1, "plain, [text]", "O'Hara")))
    labels = pd.Series(labels, index=flags.index, dtype=object)
    return labels.astype("category") if kind == "category" else labels


# (column kind, whether the flag is a categorical feature)
FLAG_KINDS = [("bool", True), ("nullable boolean", True), ("category", True), ("text", True),
              ("number", False), ("nullable integer", False), ("nullable integer", True), ("category of numbers", True)]


@pytest.mark.parametrize("kind, categorical", FLAG_KINDS, ids=[f"{k}-{'cat' if c else 'cont'}" for k, c in FLAG_KINDS])
def test_every_root_cause_segment_rule_selects_exactly_the_segment_rows(db, kind, categorical):
    """Labels are wrong on two of the three texts of the held-out rows without the flag: the accuracy tree splits on the flag,
    and every rule it names, simplified (ranges, memberships) or not, read back by the dataset's own
    conditions, selects the segment's rows."""
    rng = np.random.default_rng(0)
    rows = 2000
    data = pd.DataFrame({"a": rng.normal(0, 1, rows), "flag": rng.random(rows) < 0.7})
    data["y"] = (data["a"] > 0).astype(int)
    wrong = ~data["flag"] & (np.arange(rows) >= rows // 2) & (np.arange(rows) % 3 != 0)
    data.loc[wrong, "y"] = 1 - data.loc[wrong, "y"]
    data["flag"] = _flag_column(data["flag"], kind)
    dataset = SimpleDatasetBuilder.datasets(
        training_features=data.iloc[: rows // 2], validation_features=data.iloc[rows // 2:], label="y",
        cat_col=["flag"] if categorical else [], cont_col=["a"] if categorical else ["a", "flag"], name="flags",
        register_creation=False,
    )
    model = Model(model_architecture=LogisticRegression(), model_label="lr")
    model.fit(dataset.features_training[["a"]], dataset.target_training)
    snapshot = projects.open("flags").snapshots.create(name="flags", dataset=dataset, model=model)
    segments, _, _ = snapshot.scan_accuracy_metrics_rca(metric_filter=["accuracy"])
    flag_rules = ranges = memberships = 0
    for rule, raw_rule, size in zip(segments["business_rule"], segments["raw_business_rule"],
                                    segments["number_of_samples"]):
        # The segment of every row reads back too ("all"; the tree's root has the empty rule).
        for text in (rule, raw_rule):
            flag_rules += "`flag`" in text
            ranges += " < `" in text
            memberships += "`flag` in [" in text
            assert dataset.filter_count(text, DatasetSegment.VALIDATION) == size, text
    assert flag_rules and ranges
    assert memberships or kind not in ("text", "category")


# ---- leakage measured on the complete pairs ------------------------------------------------------

def _leaky_frame(rows: int = 400, seed: int = 1) -> pd.DataFrame:
    """`copy` is the label with its first value missing; `sex` is a binary protected attribute and
    `score` follows it closely, with one value missing."""
    rng = np.random.default_rng(seed)
    data = pd.DataFrame({"noise": rng.normal(0, 1, rows), "sex": rng.integers(0, 2, rows)})
    data["y"] = rng.integers(0, 2, rows)
    data["copy"] = data["y"].astype(float)
    data.loc[0, "copy"] = np.nan
    data["score"] = data["sex"] * 3.0 + rng.normal(0, 0.2, rows)
    data.loc[5, "score"] = np.nan
    return data


def _leakage_snapshot(data: pd.DataFrame, name: str = "leaks", validation: pd.DataFrame | None = None):
    from ovix_vantrel.core.biasparams import BiasParams
    from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder

    bias = BiasParams("sex", 1, 0, 1, 0)
    dataset = BiasDatasetBuilder.datasets(
        training_features=data, validation_features=validation, label="y", cat_col=[],
        cont_col=["noise", "copy", "score"], bias_params=bias,
        name=name, register_creation=False,
    )
    model = Model(model_architecture=LogisticRegression(), model_label="lr")
    return projects.open(name).snapshots.create(name=name, dataset=dataset, model=model, bias_params=bias)


def _measured(issues: pd.DataFrame, feature: str):
    found = issues[issues["feature"] == feature]
    return list(found["measure_value"])


def test_target_leakage_of_a_feature_with_a_missing_value_is_measured_on_the_complete_pairs(db):
    from scipy import stats

    data = _leaky_frame()
    present = data["copy"].notna()
    expected = stats.pearsonr(data.loc[present, "copy"], data.loc[present, "y"])[0]
    _, issues, aggregates = _leakage_snapshot(data).scan_target_leakage()
    assert _measured(issues, "copy") == [pytest.approx(expected)]
    assert expected == pytest.approx(1.0)
    assert int(aggregates["issues_found"].sum()) == 1


def test_demographic_leakage_against_a_binary_protected_attribute_is_point_biserial(db):
    from scipy import stats

    data = _leaky_frame()
    present = data["score"].notna()
    expected = stats.pointbiserialr(data.loc[present, "sex"], data.loc[present, "score"])[0]
    _, issues, _ = _leakage_snapshot(data).scan_demographic_leakage()
    found = issues[issues["feature"] == "score"]
    assert list(found["measure"]) == ["pointbiserial"]
    assert list(found["measure_value"]) == [pytest.approx(expected)]


def test_pipeline_leakage_below_the_minimum_segment_size_tests_nothing(db):
    """450 training rows are fewer than the 1,000 the leakage pipeline needs of a segment: the
    planted leak is not judged, and the aggregates say so instead of counting clean features."""
    data = _leaky_frame(rows=600).fillna(0.0)
    snapshot = _leakage_snapshot(data.iloc[:450], validation=data.iloc[450:])
    _, issues, aggregates = snapshot.scan_leakage(leakage_threshold=0.0)
    assert issues.empty
    assert int(aggregates["total_issues_tested"].sum()) == 0


# ---- distribution change on the present values ---------------------------------------------------

def _shifted_samples(shift: float, rows: int = 300, seed: int = 4):
    rng = np.random.default_rng(seed)
    base = pd.Series(rng.normal(0, 1, rows))
    comparison = pd.Series(rng.normal(shift, 1, rows))
    base.iloc[[3, 40]] = np.nan
    comparison.iloc[7] = np.nan
    return base, comparison


@pytest.mark.parametrize(
    "metric, reference",
    [
        ("kolmogorov_smirnov", lambda a, b: __import__("scipy.stats").stats.ks_2samp(a, b).pvalue),
        ("anderson_darling",
         lambda a, b: __import__("scipy.stats").stats.anderson_ksamp([a, b], variant="midrank").pvalue),
    ],
)
def test_distribution_change_metrics_compare_the_present_values(metric, reference):
    from ovix_vantrel.core.metrics.distribution_change import metrics as distribution_change

    base, comparison = _shifted_samples(shift=0.3)
    value = getattr(distribution_change, metric)(base, comparison).value
    expected = reference(base.dropna(), comparison.dropna())
    assert 0.001 < expected < 0.25  # inside the table SciPy reads Anderson-Darling p-values from
    assert value == pytest.approx(expected, rel=1e-9)


def test_distribution_change_scan_flags_a_shifted_column_with_a_missing_value(db):
    from scipy import stats

    base, comparison = _shifted_samples(shift=1.0)
    make = lambda column, name: SimpleDatasetBuilder.datasets(  # noqa: E731
        training_features=pd.DataFrame({"x": column, "y": np.arange(len(column)) % 2}), label="y", cat_col=[],
        cont_col=["x"], name=name, register_creation=False)
    snapshot = projects.open("shift").snapshots.create(
        name="shift", dataset=make(base, "base"), comparison_dataset=make(comparison, "comparison"),
        model=Model(model_architecture=LogisticRegression(), model_label="lr"))
    _, issues, _ = snapshot.scan_distribution_change(metric_filter=["kolmogorov_smirnov"])
    assert list(issues["name"]) == ["kolmogorov_smirnov_below_threshold"]
    expected = stats.ks_2samp(base.dropna(), comparison.dropna()).pvalue
    assert issues["metric_value"].iloc[0] == pytest.approx(expected, rel=1e-9)


# ---- bias metrics with text labels ---------------------------------------------------------------

def _labelled_frame(labels, rows: int = 600, seed: int = 2) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    sex = rng.integers(0, 2, rows)
    # The first feature runs higher in the privileged group: so do its positive predictions.
    data = pd.DataFrame({"x1": rng.normal(0, 1, rows) + 1.5 * sex, "x2": rng.normal(0, 1, rows), "sex": sex})
    data["y"] = np.where(data["x1"] > 0.7, labels[1], labels[0])
    return data


def test_bias_metrics_with_text_labels_give_the_values_of_the_same_labels_as_numbers(db):
    from ovix_vantrel.core.biasparams import BiasParams
    from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder
    from ovix_vantrel.core.db.models import Scan as ScanRecord
    from ovix_vantrel.core.db.models import ScanStatus

    results = []
    for labels in ((0, 1), ("no", "yes")):
        data = _labelled_frame(labels)
        bias = BiasParams("sex", 1, 0, labels[1], labels[0])
        dataset = BiasDatasetBuilder.datasets(
            training_features=data.iloc[:400], validation_features=data.iloc[400:], label="y", cat_col=[],
            cont_col=["x1", "x2"], bias_params=bias, name=f"labels {labels}", register_creation=False)
        model = Model(model_architecture=LogisticRegression(), model_label="lr")
        model.fit(dataset.features_training, dataset.target_training)
        snapshot = projects.open(f"labels {labels}").snapshots.create(
            name="bias", dataset=dataset, model=model, bias_params=bias)
        _, issues, _ = snapshot.scan_bias_metrics()
        [scan] = db.query(ScanRecord).filter_by(snapshot_id=snapshot.id).all()
        assert scan.status is ScanStatus.COMPLETED
        results.append(sorted((name, round(float(value), 12)) for name, value in zip(issues["name"], issues["metric_value"])))
    assert results[0] == results[1]
    assert results[0]  # the labels' gaps between the groups are issues


@pytest.mark.parametrize("labels, positive", [(("no", "yes"), "yes"), (("bad", "good"), None), ((False, True), True)])
def test_individual_fairness_reads_predicted_labels_as_their_outcomes(labels, positive):
    from ovix_vantrel.core.metrics.bias import individual_fairness

    data = _labelled_frame((0, 1))
    as_numbers = individual_fairness(data=data[["x1", "x2"]], pred=data["y"].to_numpy()).value
    as_labels = individual_fairness(data=data[["x1", "x2"]], pred=data["y"].map(dict(enumerate(labels))).to_numpy(),
                                    positive_outcome_label=positive).value
    assert 0 < as_labels < 1 and as_labels == pytest.approx(as_numbers, rel=1e-12)


# ---- data profiles of date columns -----------------------------------------------------------------

def test_data_profiles_of_a_date_column_passed_as_a_continuous_feature(db):
    from ovix_vantrel.core.db.models import DataFeatureProfile

    rng = np.random.default_rng(5)
    rows = 200
    data = pd.DataFrame({"when": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 365, rows), unit="D"),
                         "x": rng.normal(0, 1, rows), "y": rng.integers(0, 2, rows)})
    dataset = SimpleDatasetBuilder.datasets(training_features=data, label="y", cat_col=[], cont_col=["when", "x"],
                                            name="dates", register_creation=False)
    model = Model(model_architecture=LogisticRegression(), model_label="lr")
    projects.open("dates").snapshots.create(name="dates", dataset=dataset, model=model, generate_data_profiles=True)
    stored = {record.feature: record for record in db.query(DataFeatureProfile).all()}
    # A date is measured on its nanoseconds, as the drift scans measure it.
    assert stored["when"].minimum_value == float(data["when"].min().value)
    assert stored["when"].maximum_value == float(data["when"].max().value)
    assert stored["x"].maximum_value == pytest.approx(data["x"].max())


# ---- fingerprints of text columns with leading gaps ---------------------------------------------

@pytest.mark.parametrize("dtype", [object, "string"])
def test_fingerprints_take_a_text_column_kind_from_its_present_values(db, dtype):
    from ovix_vantrel.core.pipelines.fingerprint.fingerprint import FeatureType, identify_featuretype

    rng = np.random.default_rng(6)
    rows = 120
    city = pd.Series([None] * 60 + list(rng.choice(["Oslo", "Lima", "Pune"], rows - 60)), dtype=dtype)
    assert identify_featuretype(city) is FeatureType.CATEGORICAL
    data = pd.DataFrame({"city": city, "x": rng.normal(0, 1, rows), "y": rng.integers(0, 2, rows)})
    make = lambda name: SimpleDatasetBuilder.datasets(  # noqa: E731
        training_features=data, label="y", cat_col=["city"], cont_col=["x"], name=name, register_creation=False)
    project = projects.open("gaps")
    model = Model(model_architecture=LogisticRegression(), model_label="lr")
    first = project.snapshots.create(name="first", dataset=make("first"), model=model)
    second = project.snapshots.create(name="second", dataset=make("second"), model=model)
    _, issues, aggregates = second.scan_fingerprints(first)
    assert issues.empty and not aggregates.empty


# ---- recommender drift metrics over a test period ------------------------------------------------

def _recommendations(seed: int, shift: float = 0.0):
    from ovix_vantrel.core.datasets.pandas.base_pandas_recommender_dataset import PandasRecommenderDataset

    rng = np.random.default_rng(seed)
    users, items = np.repeat(np.arange(30), 5), np.tile(np.arange(100, 105), 30)
    scores = pd.DataFrame({"user_id": users, "item_id": items,
                           "recommendation_score": rng.uniform(1, 5, len(users)) + shift})
    scores["engagement_score"] = (scores["recommendation_score"] + rng.normal(0, 0.5, len(users))).clip(0, 5)
    metadata = pd.DataFrame({"item_id": np.arange(100, 105), "f1": rng.normal(0, 1, 5), "f2": rng.normal(0, 1, 5)})
    return scores, PandasRecommenderDataset(scores, metadata)


@pytest.mark.parametrize("given_as", ["frames", "series", "arrays"])
def test_recommender_drift_metrics_run_on_the_scores_of_a_test_period(db, given_as):
    from ovix_vantrel.core.db.models import Metric as MetricRecord
    from ovix_vantrel.core.db.models import Scan as ScanRecord

    scores, dataset = _recommendations(7)
    later, _ = _recommendations(8, shift=0.5)
    pred_test = later[["user_id", "item_id", "recommendation_score"]]
    label_test = later[["user_id", "item_id", "engagement_score"]]
    if given_as != "frames":
        pred_test, label_test = later["recommendation_score"], later["engagement_score"]
    if given_as == "arrays":
        pred_test, label_test = pred_test.to_numpy(), label_test.to_numpy()
    snapshot = projects.open("recs").recommender_snapshots.create(name="recs", dataset=dataset)
    snapshot.scan_accuracy_metrics(pred_test=pred_test, label_test=label_test,
                                   metric_filter=["concept_drift", "prediction_drift", "reconstruction_loss"])
    scan = db.query(ScanRecord).order_by(ScanRecord.start_time.desc()).first()
    values = {m.name: m.value for m in db.query(MetricRecord).filter(MetricRecord.scan_id == scan.id)}
    train, test = scores["recommendation_score"].to_numpy(), later["recommendation_score"].to_numpy()
    train_label, test_label = scores["engagement_score"].to_numpy(), later["engagement_score"].to_numpy()
    rmse = lambda a, b: np.sqrt(np.mean((a - b) ** 2))  # noqa: E731
    mean_drift = abs(train.mean() - test.mean()) / train.mean()
    std_drift = abs(train.std() - test.std()) / train.std()
    assert values == pytest.approx({
        "concept_drift": abs(rmse(test, test_label) - rmse(train, train_label)),
        "prediction_drift": round((mean_drift + std_drift) / 2, 2),
        "reconstruction_loss": round(float(np.mean(np.abs(train - test))), 2),
    })


# ---- mixed datatypes under the default intervals -------------------------------------------------

def test_mixed_datatypes_default_flags_a_numeric_column_that_mixes_in_text(db):
    """Precipitation written as numbers with "T" for a trace: 46 % of the entries are no numbers.
    A column of numbers and one of plain words mix nothing and stay clean."""
    rng = np.random.default_rng(9)
    rows = 200
    rain = pd.Series(np.round(rng.uniform(0, 5, rows), 2), dtype=object)
    rain[rng.random(rows) < 0.46] = "T"
    data = pd.DataFrame({"rain": rain, "wind": rng.normal(10, 2, rows),
                         "sky": rng.choice(["clear", "cloudy", "fog"], rows), "y": rng.integers(0, 2, rows)})
    share = float(pd.to_numeric(data["rain"], errors="coerce").isna().mean())
    dataset = SimpleDatasetBuilder.datasets(training_features=data, label="y", cat_col=["rain", "sky"],
                                            cont_col=["wind"], name="weather", register_creation=False)
    snapshot = projects.open("weather").snapshots.create(
        name="weather", dataset=dataset, model=Model(model_architecture=LogisticRegression(), model_label="lr"))
    _, issues, _ = snapshot.scan_mixed_datatypes(metric_filter=["check_mixed_numbers_characters"])
    assert list(zip(issues["feature"], issues["name"])) == [("rain", "check_mixed_numbers_characters_above_threshold")]
    assert issues["metric_value"].iloc[0] == pytest.approx(share)
    assert 0.3 < share < 0.6
    from ovix_vantrel.core.snapshots.snapshot_scans.mixed_datatypes_scan import MixedDatatypesMetricScan

    # The advertised intervals are the applied ones.
    advertised = MixedDatatypesMetricScan.get_scan_parameters()["thresholds"]
    assert advertised["check_mixed_numbers_characters"] == advertised["proportion_of_invalid_dates"] == (0.0, 0.0)


# ---- drift reads the values present --------------------------------------------------------------

HALF_MISSING_KINDS = {"x": "numbers", "k": "0/1 categories", "t": "text categories"}


def half_missing_frames():
    """One 0/1 column, given as a continuous feature `x`, as a categorical `k` and as text `t`; the later
    frame holds ones more often and misses half its values."""
    rng = np.random.default_rng(7)
    rows = 400
    earlier = (rng.random(rows) < 0.3).astype(float)
    later = (rng.random(rows) < 0.5).astype(float)
    later[rng.permutation(rows)[: rows // 2]] = np.nan

    def frame(values):
        return pd.DataFrame({"x": values, "k": values, "t": pd.Series(values).map({0.0: "no", 1.0: "yes"}),
                             "y": np.arange(rows) % 2})

    return frame(earlier), frame(later)


HALF_MISSING_ROLES = dict(label="y", cat_col=["k", "t"], cont_col=["x"], register_creation=False)


def reference_psi(earlier: pd.Series, later: pd.Series) -> float:
    """The population stability index of the shares of 0 and 1 among the values present."""
    shares = [np.array([np.mean(side.dropna() == value) for value in (0.0, 1.0)]) for side in (earlier, later)]
    return float(np.sum((shares[0] - shares[1]) * np.log(shares[0] / shares[1])))


def drift_values(snapshot):
    """(psi by feature, the features each measure was counted as testing)."""
    _, issues, aggregates = snapshot.scan_drift_metrics(thresholds={"psi": (0.0, 0.0)})
    psi = {feature: value for feature, measure, value in zip(issues["feature"], issues["measure"],
                                                             issues["measure_value"]) if measure == "psi"}
    return psi, dict(zip(aggregates["measure"], aggregates["total_issues_tested"]))


def test_drift_reads_the_values_present_for_numbers_and_categories_alike(db):
    earlier, later = half_missing_frames()
    base, comparison = (SimpleDatasetBuilder.datasets(training_features=frame, name=name, **HALF_MISSING_ROLES)
                        for frame, name in ((earlier, "earlier"), (later, "later")))
    snapshot = projects.open("half missing").snapshots.create(name="half missing", dataset=base,
                                                              comparison_dataset=comparison, model=None)
    psi, tested = drift_values(snapshot)
    reference = reference_psi(earlier["x"], later["x"])
    assert psi == pytest.approx({name: reference for name in HALF_MISSING_KINDS})
    # Kolmogorov-Smirnov orders numbers: it tests `x`, and is no test of categories, of 0/1 or of text.
    assert tested == {"psi": 3, "jensen_shannon": 3, "kolmogorov_smirnov": 1}


# ---- durations and zoned dates with gaps ---------------------------------------------------------

def _stays_frame(rows: int = 400, seed: int = 6) -> pd.DataFrame:
    """Jail stays (durations) and booking times (zoned dates), each missing on some rows, and a label
    that grows with both."""
    rng = np.random.default_rng(seed)
    hours = rng.exponential(30, rows)
    days = rng.integers(0, 365, rows)
    days[[7, 8]] = -3000  # bookings years before the others: outliers
    stay = pd.Series(pd.to_timedelta(hours, unit="h"))
    stay.iloc[::25] = pd.NaT
    booked = pd.Series(pd.Timestamp("2024-01-01", tz="UTC") + pd.to_timedelta(days, unit="D")).dt.tz_convert("US/Eastern")
    booked = booked.mask(np.arange(rows) % 30 == 3)
    y = (rng.random(rows) < 0.2 + 0.3 * (hours > 30) + 0.3 * (days > 180)).astype(int)
    return pd.DataFrame({"stay": stay, "booked": booked, "y": y})


@pytest.mark.parametrize("column", ["stay", "booked"])
def test_durations_and_zoned_dates_with_gaps_scan_as_their_nanoseconds(db, column):
    from scipy import stats

    data = _stays_frame()
    dataset = SimpleDatasetBuilder.datasets(training_features=data, label="y", cat_col=[], cont_col=["stay", "booked"],
                                            name="stays", register_creation=False)
    snapshot = projects.open("stays").snapshots.create(name="stays", dataset=dataset, model=None)
    present = data[column].notna()
    numbers = data.loc[present, column].astype("int64").astype(float)
    scores = (numbers - numbers.mean()) / numbers.std(ddof=0)
    expected_outliers = int((scores.abs() > 3).sum())
    assert expected_outliers > 0 and present.sum() < len(data)
    _, outliers, _ = snapshot.scan_outliers()
    assert _measured(outliers, column) == [expected_outliers]
    _, leaks, _ = snapshot.scan_target_leakage(leakage_threshold=0.0)
    expected = stats.pointbiserialr(data.loc[present, "y"], numbers)[0]
    assert _measured(leaks, column) == [pytest.approx(expected, rel=1e-9)]
