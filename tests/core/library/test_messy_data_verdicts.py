"""Every snapshot scan, with its default arguments, on the README's census snapshot and on a small
frame made the way users' data looks (booleans, a nullable boolean, a `category` column, text with
missing values, a datetime column, text labels and predictions, a protected attribute with a missing
value). Each either records a scan whose verdict and values agree with SciPy, scikit-learn or pandas
computed here, or refuses before recording anything, naming the input and what to do."""

from __future__ import annotations

import math
import re
import warnings
from typing import Any, Callable, Dict

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.spatial.distance import jensenshannon
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, recall_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from ovix_vantrel.core import projects
from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.abstract_dataset import DatasetSegment
from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
from ovix_vantrel.core.db.models import Scan as ScanRecord
from ovix_vantrel.core.db.models import ScanStatus, get_session
from ovix_vantrel.core.models import Model
from ovix_vantrel.core.utils import load_sample

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning", "ignore::RuntimeWarning")

# ---- the README's census snapshot ----------------------------------------------------------------

LABEL = "income-per-year"
CATEGORICAL = ["workclass", "education", "occupation", "race"]
CONTINUOUS = ["age", "education-num", "hours-per-week"]
CENSUS_BIAS = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                         positive_outcome_label=1, negative_outcome_label=0)


def _census_frame(sample: str) -> pd.DataFrame:
    frame = load_sample(sample).head(2000)[CATEGORICAL + CONTINUOUS + ["sex", LABEL]]
    frame[LABEL] = (frame[LABEL] == ">50K").astype(int)
    return frame


def _census(project):
    frames = _census_frame("adult"), _census_frame("adult_test")
    train, test = (
        BiasDatasetBuilder.datasets(
            training_features=frame[:1500], validation_features=frame[1500:], label=LABEL, cat_col=CATEGORICAL,
            cont_col=CONTINUOUS, bias_params=CENSUS_BIAS, name=name, register_creation=False)
        for frame, name in zip(frames, ("census train", "census test"))
    )
    encode = ColumnTransformer([("words", OneHotEncoder(handle_unknown="ignore"), CATEGORICAL),
                                ("numbers", StandardScaler(), CONTINUOUS)])
    estimator = make_pipeline(encode, LogisticRegression(max_iter=300))
    estimator.fit(train.features_training, train.target_training)
    model = Model(model_fitted=estimator, model_label="census-lr")
    snapshot = project.snapshots.create(name="census v1", dataset=train, comparison_dataset=test, model=model,
                                        bias_params=CENSUS_BIAS, generate_data_profiles=True)
    predictions = {"validation": estimator.predict(train.features_validation)}
    return Case(snapshot, frames, CENSUS_BIAS, LABEL, predictions, CATEGORICAL, CONTINUOUS)


# ---- a messy frame ------------------------------------------------------------------------------

MESSY_CATEGORICAL = ["flag", "member", "colour", "city", "note", "proxy"]
MESSY_CONTINUOUS = ["age", "income", "leak"]
MESSY_BIAS = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                        positive_outcome_label="yes", negative_outcome_label="no")


def _messy_frame(seed: int, rows: int = 300, shift: float = 0.0) -> pd.DataFrame:
    """Ages drift by most of a standard deviation in the shifted frame, which also brings a new colour;
    `leak` is the label as 0/1 with a value missing, `proxy` the protected attribute in other words;
    the predictions favour men."""
    rng = np.random.default_rng(seed)
    age = rng.normal(40 + 8 * shift, 10, rows)
    colours = ["red", "green", "blue"] + (["purple"] if shift else [])
    frame = pd.DataFrame({
        "age": age,
        "income": rng.gamma(2.0, 20000.0, rows),
        "flag": rng.random(rows) < 0.3 + 0.3 * shift,
        "member": pd.array(rng.random(rows) < 0.5, dtype="boolean"),
        "colour": pd.Categorical(rng.choice(colours, rows)),
        "city": rng.choice(["Paris", "Lyon", "Nice", "Lille"], rows).astype(object),
        "joined": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 1000, rows), unit="D"),
        "sex": rng.choice(["Male", "Female"], rows).astype(object),
    })
    # A note is left on a few rows only, none of them among the first.
    frame["note"] = np.where(np.arange(rows) >= 60, rng.choice(["call back", "VIP", "moved"], rows), None)
    frame.loc[frame.index[70::3], "note"] = None
    frame.loc[::17, "age"] = np.nan
    frame.loc[3::23, "city"] = None
    frame.loc[5::29, "member"] = pd.NA
    frame.loc[7, "sex"] = None
    frame["proxy"] = frame["sex"].map({"Male": "m", "Female": "f"})
    score = (age - 40) / 10 + frame["flag"] + rng.normal(0, 1, rows)
    frame["label"] = np.where(score > 0.5, "yes", "no")
    frame["leak"] = (frame["label"] == "yes").astype(float)
    frame.loc[11, "leak"] = np.nan
    favoured = np.where(frame["sex"] == "Male", 0.8, -0.8)
    frame["pred"] = np.where(score + favoured + rng.normal(0, 0.5, rows) > 1.8, "yes", "no")
    return frame


def _messy(project):
    frames = _messy_frame(1), _messy_frame(2, shift=1.0)
    base, comparison = (
        BiasDatasetBuilder.datasets(
            training_features=frame[:200], validation_features=frame[200:], label="label", prediction="pred",
            cat_col=MESSY_CATEGORICAL, cont_col=MESSY_CONTINUOUS, date_col=["joined"], bias_params=MESSY_BIAS,
            name=name, register_creation=False)
        for frame, name in zip(frames, ("messy base", "messy comparison"))
    )
    snapshot = project.snapshots.create(name="messy", dataset=base, comparison_dataset=comparison, model=None,
                                        bias_params=MESSY_BIAS, generate_data_profiles=True)
    predictions = {"validation": frames[0]["pred"][200:].to_numpy()}
    return Case(snapshot, frames, MESSY_BIAS, "label", predictions, MESSY_CATEGORICAL, MESSY_CONTINUOUS)


def _messy_without_groups(project):
    """The messy frame as a dataset without a protected attribute: the scans know its labels only from
    the caller."""
    frame = _messy_frame(1)
    dataset = SimpleDatasetBuilder.datasets(
        training_features=frame[:200], validation_features=frame[200:], label="label", prediction="pred",
        cat_col=MESSY_CATEGORICAL + ["sex"], cont_col=MESSY_CONTINUOUS, date_col=["joined"], name="messy plain",
        register_creation=False)
    snapshot = project.snapshots.create(name="messy plain", dataset=dataset, model=None)
    predictions = {"validation": frame["pred"][200:].to_numpy()}
    return Case(snapshot, (frame, None), MESSY_BIAS, "label", predictions, MESSY_CATEGORICAL, MESSY_CONTINUOUS)


class Case:
    def __init__(self, snapshot, frames, bias, label, predictions, categorical, continuous) -> None:
        self.snapshot, (self.base, self.comparison) = snapshot, frames
        self.bias, self.label, self.predictions = bias, label, predictions
        self.categorical, self.continuous = categorical, continuous
        self._later: Any = None

    @property
    def later(self) -> Any:
        """A snapshot of the comparison dataset alone, made when first asked for."""
        if self._later is None:
            self._later = self.snapshot.project.snapshots.create(
                name=f"{self.snapshot.name} later", dataset=self.snapshot.comparison_dataset, model=self.snapshot.model,
                bias_params=self.bias)
        return self._later

    @property
    def validation(self) -> pd.DataFrame:
        return self.base.iloc[len(self.snapshot.dataset.features_training):]


@pytest.fixture(scope="module")
def library(module_session_module):
    """One library database for the whole table; each dataset built once."""
    project = projects.open("verdicts")
    made: Dict[str, Case] = {}

    def case(name: str) -> Case:
        if name not in made:
            made[name] = CASES[name](project)
        return made[name]

    return case


CASES: Dict[str, Callable[[Any], Case]] = {"census": _census, "messy": _messy, "messy plain": _messy_without_groups}


# ---- references ---------------------------------------------------------------------------------

def _issues(issues: pd.DataFrame, column: str = "feature") -> set:
    return set(issues[column]) if len(issues) else set()


def _value(issues: pd.DataFrame, column: str, key: Any, value_column: str) -> float:
    rows = issues[issues[column] == key]
    assert len(rows) == 1, (key, issues[[column, value_column]])
    return float(rows[value_column].iloc[0])


def _rates(case: Case, frame: pd.DataFrame, predictions: np.ndarray) -> Dict[str, float]:
    positive, negative = case.bias.positive_outcome_label, case.bias.negative_outcome_label
    labels = frame[case.label].to_numpy()
    return {
        "accuracy": accuracy_score(labels, predictions),
        "true_pos_rate": recall_score(labels, predictions, pos_label=positive),
        "true_neg_rate": recall_score(labels, predictions, pos_label=negative),
        "demographic_parity": float(np.mean(predictions == positive)),
    }


def check_accuracy(case, segments, issues, aggregates):
    reference = _rates(case, case.validation, case.predictions["validation"])
    expected = {name for name in ("accuracy", "true_pos_rate", "true_neg_rate") if reference[name] < 0.5}
    assert expected and _issues(issues, "metric") == expected
    for name in expected:
        assert _value(issues, "metric", name, "metric_value") == pytest.approx(reference[name])


def check_bias(case, segments, issues, aggregates):
    frame, predictions = case.validation, case.predictions["validation"]
    groups = frame[case.bias.protected].to_numpy()
    privileged, unprivileged = (
        _rates(case, frame[groups == value], predictions[groups == value])
        for value in (case.bias.privileged, case.bias.unprivileged)
    )
    gaps = {"demographic_parity": privileged["demographic_parity"] - unprivileged["demographic_parity"],
            "equal_opportunity": privileged["true_pos_rate"] - unprivileged["true_pos_rate"],
            "equal_odds_tpr": privileged["true_pos_rate"] - unprivileged["true_pos_rate"],
            "equal_odds_tnr": privileged["true_neg_rate"] - unprivileged["true_neg_rate"]}
    found = _issues(issues, "metric")
    assert {name for name, gap in gaps.items() if abs(gap) > 0.2} == found - {"individual_fairness", "individual_fairness_cf"}
    for name in found & set(gaps):
        assert _value(issues, "metric", name, "metric_value") == pytest.approx(gaps[name])
    assert set(aggregates["total_issues_tested"]) == {1}


def _ks(case: Case, feature: str) -> float:
    return stats.ks_2samp(case.base[feature].dropna(), case.comparison[feature].dropna()).pvalue


def check_drift(case, segments, issues, aggregates):
    ks = issues[issues["measure"] == "kolmogorov_smirnov"]
    for feature in case.continuous:
        flagged = feature in _issues(ks)
        assert flagged == (_ks(case, feature) < 0.05), feature
        if flagged:
            assert _value(ks, "feature", feature, "measure_value") == pytest.approx(_ks(case, feature), rel=1e-6)


def _category_shares(frame: pd.DataFrame, feature: str) -> pd.Series:
    """Shares of each category among the values present, which every drift measure reads."""
    return frame[feature].astype(object).dropna().value_counts(normalize=True)


def _orderable(case: Case, feature: str) -> bool:
    kind = case.base[feature].dtype
    return pd.api.types.is_numeric_dtype(kind) or pd.api.types.is_bool_dtype(kind)


def check_categorical_drift(case, segments, issues, aggregates):
    check_drift(case, segments, issues, aggregates)
    # Kolmogorov-Smirnov orders values: a column of categories, text, numbers or booleans, is not tested by
    # it, nor counted so.
    tested = aggregates.loc[aggregates["measure"] == "kolmogorov_smirnov", "total_issues_tested"]
    assert list(tested) == [sum(_orderable(case, name) for name in case.continuous)]
    js = issues[issues["measure"] == "jensen_shannon"]
    for feature in case.categorical:
        shares = _category_shares(case.base, feature), _category_shares(case.comparison, feature)
        index = sorted(set(shares[0].index) | set(shares[1].index), key=str)
        distance = jensenshannon(*(share.reindex(index, fill_value=0.0).to_numpy() for share in shares))
        assert (feature in _issues(js)) == (distance > 0.1), feature
        if distance > 0.1:
            assert _value(js, "feature", feature, "measure_value") == pytest.approx(distance, abs=1e-6)


def check_target_drift(case, segments, issues, aggregates):
    shares = [frame[case.label].value_counts(normalize=True).sort_index() for frame in (case.base, case.comparison)]
    distance = jensenshannon(*(share.to_numpy() for share in shares))  # natural logarithm: at most 0.833
    tested = issues[issues["measure"] == "jensen_shannon"]
    assert (case.label in _issues(tested)) == (distance > 0.1)
    if len(tested):
        assert _value(tested, "feature", case.label, "measure_value") == pytest.approx(distance, abs=1e-6)


def check_swapped_outcome_labels(case, segments, issues, aggregates):
    """The outcome labels given in the other order count on a snapshot with bias parameters: each rate is
    that of the label now named positive (or negative)."""
    positive, negative = case.bias.negative_outcome_label, case.bias.positive_outcome_label
    labels, predictions = case.validation[case.label].to_numpy(), case.predictions["validation"]
    reference = {"true_pos_rate": recall_score(labels, predictions, pos_label=positive),
                 "true_neg_rate": recall_score(labels, predictions, pos_label=negative)}
    for name, value in reference.items():
        assert _value(issues, "metric", name, "metric_value") == pytest.approx(value)


def check_concept_drift(case, segments, issues, aggregates):
    # Every feature is measured; the label's own copy cannot change its relation to the label.
    assert set(aggregates["total_issues_tested"]) == {len(case.categorical) + len(case.continuous)}
    assert "leak" not in _issues(issues)
    assert np.isfinite(issues["measure_value"].astype(float)).all()


def _encoded_label(case: Case) -> pd.Series:
    return (case.base[case.label] == case.bias.positive_outcome_label).astype(float)


def check_target_leakage(case, segments, issues, aggregates):
    if "leak" not in case.base:
        assert not len(issues)
        return
    present = case.base["leak"].notna()
    reference = stats.pearsonr(case.base["leak"][present], _encoded_label(case)[present]).statistic
    assert _issues(issues) == {"leak"}
    assert _value(issues, "feature", "leak", "measure_value") == pytest.approx(abs(reference))


def check_demographic_leakage(case, segments, issues, aggregates):
    if "proxy" not in case.base:
        assert not len(issues)
        return
    table = pd.crosstab(case.base["proxy"].fillna("missing"), case.base["sex"].fillna("missing"))
    reference = stats.contingency.association(table.to_numpy(), method="cramer")
    assert _issues(issues) == {"proxy"}
    assert _value(issues, "feature", "proxy", "measure_value") == pytest.approx(reference)


def _feature_frame(case: Case) -> pd.DataFrame:
    return case.base[case.categorical + case.continuous]


def check_sparsity(case, segments, issues, aggregates):
    frame = case.base[case.categorical + case.continuous + [case.label]]
    empty = (frame.isna() | (frame == 0)).to_numpy().mean()
    assert bool(len(issues)) == (empty > 0.9)


def check_outliers(case, segments, issues, aggregates):
    counts = {}
    for feature in case.continuous:
        values = case.base[feature]
        outlying = int((((values - values.mean()) / values.std()).abs() > 3).sum())
        if outlying:
            counts[feature] = outlying
    assert {row.feature: row.measure_value for row in issues.itertuples()} == counts


def check_missing_data(case, segments, issues, aggregates):
    shares = _feature_frame(case).isna().mean()
    assert _issues(issues) == set(shares[shares > 0.9].index)


def _category_differences(case: Case) -> Dict[str, set]:
    return {feature: set(case.comparison[feature].dropna()) - set(case.base[feature].dropna())
            for feature in case.categorical}


def check_unknown_categories(case, segments, issues, aggregates):
    unknown = {(feature, value) for feature, values in _category_differences(case).items() for value in values}
    found = issues[issues["name"] == "Unknown Category"] if len(issues) else issues
    assert {(row.feature, str(row.value)) for row in found.itertuples()} == {(f, str(v)) for f, v in unknown}


def check_distribution_change(case, segments, issues, aggregates):
    ks = issues[issues["metric"] == "kolmogorov_smirnov"] if len(issues) else issues
    ad = issues[issues["metric"] == "anderson_darling"] if len(issues) else issues
    for feature in case.continuous:
        p = _ks(case, feature)
        assert (feature in _issues(ks)) == (p < 0.05), feature
        if p < 0.05:
            assert _value(ks, "feature", feature, "metric_value") == pytest.approx(p, rel=1e-6)
        samples = [frame[feature].dropna() for frame in (case.base, case.comparison)]
        ad_p = stats.anderson_ksamp(samples).pvalue
        assert (feature in _issues(ad)) == (ad_p < 0.05), feature
        if ad_p < 0.05:
            assert _value(ad, "feature", feature, "metric_value") == pytest.approx(ad_p, rel=1e-6)


def _new_categories_of_random_splits(case: Case, feature: str) -> float:
    """The count of categories one side lacks that random splits of both datasets' rows, at their sizes,
    pass at 5%: the pooled rows permuted."""
    base, comparison = case.base[feature], case.comparison[feature]
    pooled = pd.concat([base, comparison], ignore_index=True)
    rng = np.random.default_rng(3)
    counts = []
    for _ in range(1000):
        order = rng.permutation(len(pooled))
        first, second = pooled.iloc[order[:len(base)]], pooled.iloc[order[len(base):]]
        counts.append(len(set(second.dropna()) - set(first.dropna())))
    return float(np.quantile(counts, 0.95, method="higher"))


def check_categorical_data(case, segments, issues, aggregates):
    # Categories of the comparison data that the base data lacks, an issue above one and beyond what
    # random splits of the same rows leave out.
    expected = {feature: len(values) for feature, values in _category_differences(case).items()
                if len(values) > 1 and len(values) > _new_categories_of_random_splits(case, feature)}
    assert {row.feature: row.metric_value for row in issues.itertuples()} == expected


def check_no_issues(case, segments, issues, aggregates):
    assert not len(issues), issues


def check_duplicates(case, segments, issues, aggregates):
    # Rows are compared on the features and the target.
    dataset = case.snapshot.dataset
    frame = dataset.to_dataframe()[list(dataset.all_feature_names) + [dataset.target_name]]
    groups = frame[frame.duplicated(keep=False)].astype(str).value_counts()
    assert len(issues) == len(groups)
    assert sorted(issues["value"].astype(int)) == sorted(groups.astype(int))


def check_data_issues(case, segments, issues, aggregates):
    beyond = {feature for feature in case.continuous if case.comparison[feature].max() > case.base[feature].max()}
    above = issues[issues["name"] == "feature_value_above_maximum"] if len(issues) else issues
    assert _issues(above) == beyond
    unknown = {feature for feature, values in _category_differences(case).items() if values}
    assert _issues(issues[issues["name"] == "unrecognized_category"] if len(issues) else issues) == unknown


# A chained range ("1 < `a` <= 2") is a simplified name's way of showing a range, not a condition.
_CHAINED_RANGE = re.compile(r"[0-9.e+-]+ < `")


def _rules_select_their_rows(segments: pd.DataFrame, count: Callable[[str], int]) -> None:
    """The unsimplified rule is a condition; a simplified one is too unless it shows a range or a list."""
    for row in segments.itertuples():
        for text in (row.business_rule, row.raw_business_rule):
            if text and text != "all" and not _CHAINED_RANGE.search(text) and " in [" not in text:
                assert count(text) == row.number_of_samples, text


def check_model_rca(case, segments, issues, aggregates):
    dataset = case.snapshot.dataset
    _rules_select_their_rows(segments, lambda rule: dataset.filter_count(rule, DatasetSegment.VALIDATION))


def check_drift_rca(case, segments, issues, aggregates):
    base = case.snapshot.dataset
    _rules_select_their_rows(segments, base.filter_count)


def check_fingerprints(case, segments, issues, aggregates):
    """The later data (first) against the base data: a numeric statistic of a feature within the margin is
    no issue; one beyond the margin and what two samples of the two sizes give is one, with the later data's
    value: a mean from two standard errors (surely past five), a standard deviation surely past six of its
    normal-theory errors. A greatest value beyond the margin is left unjudged here: what two samples'
    extremes give depends on the tail."""
    for feature in ("age", "income"):
        later, base = case.comparison[feature], case.base[feature]
        for metric, statistic in (("mean", pd.Series.mean), ("max", pd.Series.max), ("std", pd.Series.std)):
            values = statistic(later), statistic(base)
            window = abs(values[0]) * 0.01
            if metric == "std":
                error = np.hypot(later.std() / np.sqrt(2 * later.count()), base.std() / np.sqrt(2 * base.count()))
            else:
                error = np.hypot(later.std() / np.sqrt(later.count()), base.std() / np.sqrt(base.count()))
            beyond = abs(values[1] - values[0]) - window
            unjudged = {"mean": (2 * error, 5 * error), "std": (0, 6 * error), "max": (0, math.inf)}[metric]
            if unjudged[0] < beyond <= unjudged[1]:
                continue
            differs = beyond > unjudged[0]
            found = issues[(issues["feature"] == feature) & (issues["metric"] == metric)]
            assert len(found) == differs, (feature, metric, values)
            if differs:
                assert float(found["metric_value"].iloc[0]) == pytest.approx(values[0])


def check_data_changes(case, segments, issues, aggregates):
    """The base data against the later data's profile: the number of categories of a feature is one
    of the expectations. A count that moves by more than 10% through a value that one side holds in
    ten rows or more and the other lacks is a change; one that moves only through values held once
    or twice is what sampling gives, and no count that stays within 10% is an issue."""
    moved, changed = set(), set()
    for feature in case.categorical:
        base, later = case.base[feature].dropna(), case.comparison[feature].dropna()
        if not later.nunique() * 0.9 <= base.nunique() <= later.nunique() * 1.1:
            moved.add(feature)
            apart = set(base) ^ set(later)
            if max(int(base.isin(apart).sum()), int(later.isin(apart).sum())) >= 10:
                changed.add(feature)
    unique_counts = issues[issues["name"] == "expect_column_unique_value_count_to_be_between"] if len(issues) else issues
    assert changed <= _issues(unique_counts) <= moved


def check_expectations(case, segments, issues, aggregates):
    assert len(issues) == case.base["age"].isna().sum()


class Refusal:
    """The call raises before recording, with a message holding each of these texts."""

    def __init__(self, *words: str) -> None:
        self.words = words


_PIPELINE_REFUSAL = {
    "census": Refusal("'workclass'", "'occupation'", "Encode the categories as numbers", "fill or drop"),
    "messy": Refusal("'colour'", "'city'", "'age'", "Encode the categories as numbers", "fill or drop"),
}
_BOTH = ("census", "messy")
_YES_NO = {"positive_outcome_label": "yes", "negative_outcome_label": "no"}
NOT_NULL_AGE = [{"expect_column_values_to_not_be_null": {"column": "age"}}]

# (datasets, operation, arguments given the snapshot, check or refusal per dataset)
OPERATIONS = [
    (_BOTH, "scan_accuracy_metrics", {}, check_accuracy),
    (_BOTH, "scan_bias_metrics", {}, check_bias),
    (_BOTH, "scan_drift_metrics", {}, check_categorical_drift),
    (_BOTH, "scan_target_drift_metrics", {}, check_target_drift),
    (_BOTH, "scan_concept_drift_metrics", {}, check_concept_drift),
    (_BOTH, "scan_target_leakage", {}, check_target_leakage),
    (_BOTH, "scan_demographic_leakage", {}, check_demographic_leakage),
    (_BOTH, "scan_sparsity", {}, check_sparsity),
    (_BOTH, "scan_outliers", {}, check_outliers),
    (_BOTH, "scan_missing_data", {}, check_missing_data),
    (_BOTH, "unknown_missing_categories_scan", {}, check_unknown_categories),
    (_BOTH, "scan_distribution_change", {}, check_distribution_change),
    (_BOTH, "scan_categorical_data_metrics", {}, check_categorical_data),
    (_BOTH, "scan_mixed_datatypes", {}, check_no_issues),
    (_BOTH, "scan_duplicate_rows", {}, check_duplicates),
    (_BOTH, "scan_bias_sources", {}, _PIPELINE_REFUSAL),
    (_BOTH, "scan_leakage", {}, _PIPELINE_REFUSAL),
    (_BOTH, "scan_target_leakage_comparison", {}, _PIPELINE_REFUSAL),
    (_BOTH, "scan_accuracy_metrics_rca", {}, check_model_rca),
    # Without bias parameters the outcome labels are the caller's: the defaults 1 and 0 are no labels here.
    (("messy plain",), "scan_accuracy_metrics", {}, Refusal("positive_outcome_label 1", "'no', 'yes'",
                                                            "positive_outcome_label='yes'")),
    (("messy plain",), "scan_accuracy_metrics", _YES_NO, check_accuracy),
    (("messy plain",), "scan_accuracy_metrics_rca", {}, Refusal("positive_outcome_class 1", "'no', 'yes'")),
    (("messy plain",), "scan_accuracy_metrics_rca", {"positive_outcome_class": "yes", "negative_outcome_class": "no"},
     check_model_rca),
    # Individual fairness is measured again for every candidate split: left out to keep the table quick.
    (_BOTH, "scan_bias_metrics_rca", {"metric_filter": ["demographic_parity", "equal_opportunity", "equal_odds_tnr"]},
     check_model_rca),
    (_BOTH, "scan_drift_metrics_rca", {}, check_drift_rca),
    (_BOTH, "scan_target_drift_metrics_rca", {}, check_drift_rca),
    (_BOTH, "scan_concept_drift_metrics_rca", {}, check_drift_rca),
    (_BOTH, "scan_data_issues", {}, check_data_issues),
    (_BOTH, "scan_fingerprints", {"other": "self"}, check_no_issues),
    (_BOTH, "scan_data_changes", {"snapshot": "self"}, check_no_issues),
    (("messy",), "scan_fingerprints", {"other": "later"}, check_fingerprints),
    (_BOTH, "scan_data_changes", {"snapshot": "later"}, check_data_changes),
    (_BOTH, "scan_expectations", {}, Refusal("json suite")),
    (_BOTH, "scan_expectations", {"json_suite": NOT_NULL_AGE}, check_expectations),
    # Arguments the data cannot serve, refused before anything is recorded.
    (("census",), "scan_target_leakage", {"categorical_categorical_measure": "pearsons"},
     Refusal("categorical_categorical_measure='pearsons' measures numbers", "'workclass'", "cramersv")),
    (("messy",), "scan_demographic_leakage", {"categorical_categorical_measure": "pearsons"},
     Refusal("categorical_categorical_measure='pearsons'", "'colour'", "'sex'")),
    (_BOTH, "scan_drift_metrics", {"features": []}, Refusal("features is empty")),
    (_BOTH, "scan_duplicate_rows", {"features": []}, Refusal("features is empty")),
    (_BOTH, "scan_missing_data", {"features": []}, Refusal("features is empty")),
    (_BOTH, "scan_outliers", {"features": []}, Refusal("features is empty")),
    (("census",), "scan_drift_metrics", {"features": [LABEL]}, Refusal(f"features names the target '{LABEL}'")),
    (("messy",), "scan_drift_metrics", {"features": ["age", "label"]}, Refusal("features names the target 'label'")),
    (("census",), "scan_outliers", {"features": ["workclass"]}, Refusal("categorical columns", "'workclass'")),
    (("messy",), "scan_outliers", {"features": ["age", "flag"]}, Refusal("categorical columns", "'flag'")),
    (("census",), "scan_accuracy_metrics", {"positive_outcome_label": 5, "negative_outcome_label": 6},
     Refusal("Neither the positive_outcome_label 5 nor the negative_outcome_label 6", "they are: 0, 1")),
    (("messy",), "scan_accuracy_metrics", {"positive_outcome_label": 1, "negative_outcome_label": 0},
     Refusal("Neither the positive_outcome_label 1", "'no', 'yes'")),
    # Outcome labels given on a snapshot with bias parameters count.
    (("census",), "scan_accuracy_metrics", {"positive_outcome_label": 0, "negative_outcome_label": 1,
                                            "thresholds": {"true_pos_rate": (2.0, 2.0), "true_neg_rate": (2.0, 2.0)}},
     check_swapped_outcome_labels),
    (("messy",), "scan_accuracy_metrics", {"positive_outcome_label": "no", "negative_outcome_label": "yes",
                                           "thresholds": {"true_pos_rate": (2.0, 2.0), "true_neg_rate": (2.0, 2.0)}},
     check_swapped_outcome_labels),
]

ROWS = [
    pytest.param(name, operation, arguments, check, id=f"{name}-{operation}-{index}")
    for index, (names, operation, arguments, check) in enumerate(OPERATIONS)
    for name in names
]


def test_operations_cover_every_public_scan():
    from ovix_vantrel.core.snapshots.snapshots import Snapshot

    public = {name for name in dir(Snapshot) if name.startswith("scan_") or name == "unknown_missing_categories_scan"}
    assert public == {operation for _, operation, _, _ in OPERATIONS}


@pytest.mark.parametrize("name, operation, arguments, check", ROWS)
def test_scan_gives_the_reference_verdict_or_refuses(library, name, operation, arguments, check):
    case = library(name)
    snapshot = case.snapshot
    given = {"self": lambda: snapshot, "later": lambda: case.later}
    arguments = {key: given[value]() if value in ("self", "later") else value for key, value in arguments.items()}
    check = check.get(name) if isinstance(check, dict) else check
    session = get_session()
    before = session.query(ScanRecord).filter_by(snapshot_id=snapshot.id).count()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if isinstance(check, Refusal):
            with pytest.raises(Exception) as refused:
                getattr(snapshot, operation)(**arguments)
            message = str(refused.value)
            assert all(word in message for word in check.words), message
            assert session.query(ScanRecord).filter_by(snapshot_id=snapshot.id).count() == before
            return
        segments, issues, aggregates = getattr(snapshot, operation)(**arguments)
    records = session.query(ScanRecord).filter_by(snapshot_id=snapshot.id).order_by(ScanRecord.created).all()
    assert len(records) == before + 1
    assert records[-1].status == ScanStatus.COMPLETED
    # The segment that stands for the whole dataset carries the row count of the rows scanned: the
    # held-out rows for the model's scans and segment searches, every row elsewhere.
    model_scans = ("scan_accuracy_metrics", "scan_bias_metrics", "scan_accuracy_metrics_rca", "scan_bias_metrics_rca")
    rows = len(case.validation) if operation in model_scans else len(case.base)
    whole = segments[segments["business_rule"] == "all"]
    assert list(whole["number_of_samples"]) == list(whole["total_number_of_samples"]) == [rows]
    check(case, segments, issues, aggregates)
