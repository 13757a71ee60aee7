"""Fingerprints of table columns, their comparison, table relation guesses and the fingerprint pipeline."""

import itertools
import math

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.pipelines.fingerprint import (
    FingerprintPipeline,
    ValidationType,
    compare_datasets,
    guess_table_relations,
)
from ovix_vantrel.core.pipelines.fingerprint import fingerprint as fp
from ovix_vantrel.core.pipelines.fingerprint.fingerprint import FeatureType, Result


# ---------------------------------------------------------------- feature types and metrics


@pytest.mark.parametrize(
    "column, expected",
    [
        (pd.Series([1, 2, 3]), FeatureType.CONTINUOUS),
        (pd.Series([True, False]), FeatureType.CONTINUOUS),
        (pd.Series(["red", "blue", "red"]), FeatureType.CATEGORICAL),
        (pd.Series(["2024-01-01", "2024-02-01"]), FeatureType.DATE),
        (pd.Series([], dtype=object), FeatureType.DATE),
        (pd.Series(["2024-01-01"] * 50 + ["not a date"]), FeatureType.DATE),
        (pd.Series(pd.to_datetime(["2024-01-01", "2024-02-01"])), FeatureType.DATE),
        (pd.Series(["a", "b"], dtype="category"), FeatureType.CATEGORICAL),
    ],
)
def test_feature_types(column, expected):
    assert fp.identify_featuretype(column) is expected


DAYS = ["2024-01-01", "2024-01-03", None, "2024-02-01"]


def _arrow(values, arrow_type):
    pyarrow = pytest.importorskip("pyarrow")
    return pd.Series(values, dtype=pd.ArrowDtype(getattr(pyarrow, arrow_type)()))


# Columns as a reader with another back-end (read_csv(dtype_backend=...), Arrow) or a calendar hands them
# over, each with the column of NumPy or Python objects its fingerprint must equal.
@pytest.mark.parametrize("column, same_as, expected", [
    (lambda: _arrow(["red", "blue", None, "red"], "string"), pd.Series(["red", "blue", None, "red"]),
     FeatureType.CATEGORICAL),
    (lambda: pd.Series(["red", "blue", None, "red"], dtype="string"), pd.Series(["red", "blue", None, "red"]),
     FeatureType.CATEGORICAL),
    (lambda: _arrow(DAYS, "string"), pd.Series(DAYS), FeatureType.DATE),
    (lambda: pd.Series(DAYS, dtype="string"), pd.Series(DAYS), FeatureType.DATE),
    (lambda: pd.Series(pd.period_range("2024-01", periods=4, freq="M")),
     pd.Series(["2024-01", "2024-02", "2024-03", "2024-04"], dtype="category"), FeatureType.CATEGORICAL),
    (lambda: pd.Series(pd.interval_range(0, 4)), pd.Series(["a", "b", "c", "d"], dtype="category"),
     FeatureType.CATEGORICAL),
])
def test_columns_of_other_types_fingerprint_as_their_values(column, same_as, expected):
    column = column()
    assert fp.identify_featuretype(column) is expected
    assert fp.fingerprint_feature(column, "x", expected).metrics == \
        fp.fingerprint_feature(same_as, "x", fp.identify_featuretype(same_as)).metrics


def test_categorical_metrics():
    assert fp.generate_feature_metrics(FeatureType.CATEGORICAL, pd.Series(["red", "blue", "red"])) == {
        "count": 3, "missing": 0, "unique": 2,
    }


def test_continuous_metrics_of_an_all_missing_column():
    metrics = fp.generate_feature_metrics(FeatureType.CONTINUOUS, pd.Series([np.nan] * 4))
    assert list(metrics) == [m.name for m in fp.FINGERPRINT_METRICS]
    assert (metrics["count"], metrics["missing"], metrics["unique"], metrics["sum"]) == (4, 4, 0, 0)
    assert all(math.isnan(metrics[name]) for name in ("min", "max", "mean", "median", "std"))


@pytest.mark.parametrize("column", [
    pd.Series(["2024-01-01", "2024-01-03"]),
    pd.Series(pd.to_datetime(["2024-01-01", "2024-01-03"])),
])
def test_date_metrics_are_integers_and_a_duration(column):
    metrics = fp.generate_feature_metrics(FeatureType.DATE, column)
    assert list(metrics) == ["count", "min", "max", "mean", "median", "missing", "unique", "std"]
    assert metrics["min"] == pd.Timestamp("2024-01-01").value and isinstance(metrics["median"], int)
    assert isinstance(metrics["std"], pd.Timedelta)


@pytest.mark.parametrize("feature_type, only, expected", [
    (FeatureType.CATEGORICAL, ["mean", "unique"], ["unique"]),
    (FeatureType.CONTINUOUS, ["nothing"], []),
    (FeatureType.CONTINUOUS, [], [m.name for m in fp.FINGERPRINT_METRICS]),
    (FeatureType.ID, None, ["count", "min", "max", "mean", "median", "missing", "unique"]),
])
def test_metric_selection(feature_type, only, expected):
    assert list(fp.generate_feature_metrics(feature_type, pd.Series([1, 2, 2]), only)) == expected


def test_fingerprint_feature_takes_the_given_name_and_type():
    print_ = fp.fingerprint_feature(pd.Series([1, 2], name="other"), "x", FeatureType.ID, ["count"])
    assert print_ == fp.FingerPrint("x", FeatureType.ID, {"count": 2}, None)


# ---------------------------------------------------------------- similarity


@pytest.mark.parametrize("x, y, margin, expected", [
    (100, 90, 0.9, True), (100, 110, 0.9, True), (100, 89.9, 0.9, False), (100, 110.1, 0.9, False),
    (100, 111, 0.9, False), (111, 100, 0.9, True), (100, 100, 1.0, True), (100, 100.1, 1.0, False),
    (100, 0, 0.0, True), (100, 200, 0.0, True), (0, 0, 0.9, True), (0, 0.1, 0.9, False),
    (float("nan"), float("nan"), 0.9, True), (float("nan"), 1.0, 0.9, False), (1.0, float("nan"), 0.9, False),
    # Equal values are similar, infinities included; an infinity is like nothing else.
    (float("inf"), float("inf"), 0.9, True), (-float("inf"), -float("inf"), 0.0, True),
    (float("inf"), -float("inf"), 0.9, False), (float("inf"), 1e308, 0.9, False), (1e308, float("inf"), 0.9, False),
    # A negative reference gets the mirrored window.
    (-100, -100, 0.9, True), (-100, -90, 0.9, True), (-100, -110, 0.9, True), (-100, -111, 0.9, False),
    (pd.Timedelta(days=10), pd.Timedelta(days=9.5), 0.9, True),
])
def test_is_similar(x, y, margin, expected):
    assert fp.is_similar(x, y, margin) is expected


@pytest.mark.parametrize("x, y, expected", [(100, 90, 0.9), (100, 110, 0.9), (100, 250, -0.5), (-10, -9, 1.1)])
def test_similarity(x, y, expected):
    assert fp.similarity(x, y) == pytest.approx(expected)


def test_fingerprints_of_other_types_give_one_result():
    first = fp.FingerPrint("x", FeatureType.CONTINUOUS, {"count": 1}, group="1")
    second = fp.FingerPrint("x", FeatureType.CATEGORICAL, {"count": 1}, group="1")
    assert fp.compare_fingerprints(first, second, 0.9) == [
        Result("Column types are different", False, "x", "1", None, FeatureType.CONTINUOUS, FeatureType.CATEGORICAL)
    ]


def test_compare_features_uses_shared_columns_and_per_field_margins():
    # Forty rows a side, so a greatest value that every row of the second table reaches is beyond sampling.
    d1 = pd.DataFrame({"x": np.linspace(10.0, 20.0, 40), "y": 1.0, "only1": 1})
    d2 = pd.DataFrame({"x": np.linspace(10.0, 25.0, 40), "y": 1.2, "only2": 1})
    results = fp.compare_features(d1, d2, 0.9, {"x": 0.5}, metrics=["max"])
    assert [(r.description, r.feature, r.metric, r.passed) for r in results] == [
        ("missing feature", "only1", None, False), ("new feature", "only2", None, False),
        ("measure", "x", "max", True), ("measure", "y", "max", False)]
    chosen = fp.compare_features(d1, d2, 0.9, {}, features=["only1", "y"], metrics=["max"])
    assert [(r.description, r.feature) for r in chosen] == [("missing feature", "only1"), ("measure", "y")]
    assert fp.compare_features(d1, d2, 0.9, {}, features=[]) == []
    assert fp.compare_feature(d1, d2, "only1", 0.9) == [Result("missing feature", False, "only1")]


def test_grouped_comparison_matches_groups_present_in_both_tables():
    d1 = pd.DataFrame({"g": [1, 1, 2, 3], "x": [1.0, 3.0, 5.0, 7.0]})
    d2 = pd.DataFrame({"g": [1, 2, 2, 4], "x": [2.0, 5.0, 5.0, 1.0]})
    results = fp.compare_features(d1, d2, 0.9, {}, features=["x"], grouping="g", metrics=["mean", "count"])
    assert [(r.description, r.group, r.metric, r.passed) for r in results] == [
        ("missing group", "3", None, False),
        ("measure", "1", "count", False), ("measure", "1", "mean", True),
        ("measure", "2", "count", False), ("measure", "2", "mean", True),
    ]


def test_grouped_date_statistics_are_integers_and_compare():
    dates = pd.to_datetime(["2024-01-01", "2024-01-03", "2024-02-01", "2024-02-05"])
    d1 = pd.DataFrame({"g": ["a", "a", "b", "b"], "when": dates})
    results = fp.compare_features(d1, d1.copy(), 0.9, {}, grouping="g")
    assert results and all(r.passed for r in results)
    minimum = next(r for r in results if r.group == "a" and r.metric == "min")
    assert minimum.metric_value == pd.Timestamp("2024-01-01").value


def test_compare_avg_sum_skips_columns_numeric_on_one_side_only():
    d1 = pd.DataFrame({"n": [1.0, 2.0], "t": [1, 2], "e": [np.nan, np.nan]})
    d2 = pd.DataFrame({"n": [1.0, 2.0], "t": ["1", "2"], "e": [np.nan, np.nan]})
    assert fp.compare_avg_sum(d1, d2, 0.9) == (2, 2)


# ---------------------------------------------------------------- comparison of tables


def _table(rows, columns=4, seed=0):
    generator = np.random.default_rng(seed)
    return pd.DataFrame({f"c{i}": generator.normal(50, 5, rows) for i in range(columns)})


@pytest.mark.parametrize("second, relation, metrics", [
    (lambda t: t.copy(), ValidationType.REPLICA, None),
    (lambda t: t.iloc[:, :2], ValidationType.PART, {"mean", "sum"}),
    (lambda t: t.sample(frac=0.1, random_state=1), ValidationType.SAMPLE, {"mean"}),
    (lambda t: pd.DataFrame({"c0": ["a"] * 5}), ValidationType.PIVOT, None),
])
def test_compare_datasets_guesses_the_relation(second, relation, metrics):
    table = _table(1000)
    result = compare_datasets(table, second(table))
    assert result.type is relation
    if metrics is not None:
        assert {r.metric for r in result.results if r.description == "measure"} == metrics
    assert result.matching == [] and result.matching_df.empty
    assert result.total == result.passed + result.failed == len(result.results)


def gems(rows: int = 2000, seed: int = 3) -> pd.DataFrame:
    """The shape of a table of diamonds: two graded categories (7 colours, 5 cuts) and measured numbers."""
    generator = np.random.default_rng(seed)
    return pd.DataFrame({
        "carat": generator.gamma(4.0, 0.2, rows).round(2),
        "color": generator.choice(list("DEFGHIJ"), rows),
        "cut": generator.choice(["Fair", "Good", "Very Good", "Premium", "Ideal"], rows),
        "price": generator.lognormal(8.0, 1.0, rows).round(),
    })


@pytest.mark.parametrize("second, relation", [
    (lambda t: t.groupby(["color", "cut"]).mean(numeric_only=True), ValidationType.PIVOT),
    (lambda t: t.groupby(["color", "cut"], as_index=False).mean(numeric_only=True), ValidationType.PIVOT),
    (lambda t: t.groupby("color").agg({"price": "median", "carat": "max"}), ValidationType.PIVOT),
    # As many rows as there are groups, drawn at random: some pairs come twice.
    (lambda t: t.sample(35, random_state=4), ValidationType.SAMPLE),
])
def test_a_table_of_one_row_per_group_is_an_aggregate_and_a_sample_is_not(second, relation):
    table = gems()
    grouped = second(table)
    assert compare_datasets(table, grouped).type is relation
    if relation is ValidationType.PIVOT:
        assert any(match.similarity == 1.0 for match in fp.guess_table_relations(table, grouped))



def answers(rows: int = 1200, columns: int = 30, seed: int = 5) -> pd.DataFrame:
    """Many few-valued columns, as survey answers or image pixels are: every combination of three or four
    of them could group the table, and a sample repeats values on almost all of them within a few rows."""
    generator = np.random.default_rng(seed)
    table = pd.DataFrame({f"q{i:02d}": generator.integers(0, 6, rows).astype(float) for i in range(columns)})
    table.loc[generator.random(rows) < 0.02, "q07"] = np.nan
    return table


GROUPS = ["q03", "q07", "q17", "q29"]


def _repeating_a_group_late(table):
    # One row per group but the last, which repeats the first group's keys: past the first rows, where a
    # repeat is seen only over all of them.
    grouped = table.groupby(GROUPS, dropna=False).mean().reset_index()
    return pd.concat([grouped.iloc[:-1], grouped.iloc[:1]], ignore_index=True)


@pytest.mark.parametrize("second, aggregate", [
    (lambda t: t.groupby(GROUPS, dropna=False).mean(), True),
    (lambda t: t.groupby(GROUPS, dropna=False, as_index=False).mean(), True),
    (_repeating_a_group_late, False),
    (lambda t: t.sample(t.groupby(GROUPS, dropna=False).ngroups, random_state=2), False),
])
def test_one_row_per_group_of_a_table_of_many_few_valued_columns(second, aggregate):
    table = answers()
    assert fp.holds_one_row_per_group(table, second(table), 0.9) is aggregate


def test_compare_datasets_of_tables_without_shared_features():
    result = compare_datasets(pd.DataFrame({"a": [1]}), pd.DataFrame({"b": [1]}))
    assert result.results == [Result("missing feature", False, "a"), Result("new feature", False, "b"),
                              Result("no common feature", False, "all", metric_value=["a"], metric_value_other=["b"])]
    assert (result.passed, result.failed, result.total) == (0, 3, 3)


def test_a_datetime_column_compares_as_a_date():
    table = pd.DataFrame({"when": pd.to_datetime(["2024-01-01", "2024-03-01"] * 50), "n": np.arange(100.0)})
    result = compare_datasets(table, table.copy())
    assert all(r.passed for r in result.results) and "sum" not in {r.metric for r in result.results if r.feature == "when"}


def test_html_summary_is_escaped():
    results = [Result("measure", True, "<b>x</b>", metric="count")] * 3 + [Result("measure", False, "y")]
    html = fp.CompareResult(ValidationType.SAMPLE, results)._repr_html_()
    assert html.startswith("<div>\n        <h4>Data is a <b>sample</b> of the first dataset</h4>\n        ")
    assert "<p>3 checks passed, 1 failed.</p>\n        " in html and html.endswith("</div>\n        ")
    assert "&lt;b&gt;x&lt;/b&gt;" in html and "<b>x</b>" not in html
    assert "4 rows × 7 columns" in html


# ---------------------------------------------------------------- relation guess


def test_grouped_table_is_found_with_its_grouping():
    original = pd.DataFrame({
        "b": np.tile(np.arange(5), 40), "a": np.repeat(np.arange(4), 50), "key": np.arange(200), "n": 1.0,
    })
    other = original.groupby(["a", "b"]).size().reset_index()
    matches = guess_table_relations(original, other)
    assert fp.Match("a, b", 1.0) in matches
    assert all(0.99 <= m.similarity <= 1.0 for m in matches)
    assert fp.Match("key", 1.0) in guess_table_relations(original, original)
    assert guess_table_relations(original, other, max_depth=0) == []
    assert [m.grouping for m in guess_table_relations(original, other, features=["a", "zzz"])] == []


@pytest.mark.parametrize("other_rows, matches", [(99, True), (100, True), (101, True), (98, False), (102, False)])
def test_guess_margin_window(other_rows, matches):
    original = pd.DataFrame({"k": np.arange(100) % 100})
    assert bool(guess_table_relations(original, pd.DataFrame({"z": range(other_rows)}))) is matches


def test_missing_values_count_as_one_distinct_value():
    original = pd.DataFrame({"v": [1, 2, np.nan, np.nan], "zone": ["a", "b", "a", "b"], "age": [1, 1, 2, 2]})
    assert [m.grouping for m in guess_table_relations(original, pd.DataFrame({"r": range(3)}), margin=1.0)] == ["v"]
    assert "age, zone" in [m.grouping for m in guess_table_relations(original, original.iloc[:4], margin=1.0)]


def test_guess_agrees_with_a_plain_enumeration():
    generator = np.random.default_rng(3)
    original = pd.DataFrame({f"f{i}": generator.integers(0, i + 2, 300) for i in range(7)})
    original.loc[::7, "f3"] = np.nan
    other = pd.DataFrame({"r": range(24)})
    counts = original.nunique(dropna=False)
    expected = []
    for depth in range(1, 5):
        for combo in itertools.combinations(original.columns, depth):
            product = int(np.prod([counts[c] for c in combo]))
            if fp.is_similar(product, 24, 0.9):
                expected.append(", ".join(sorted(combo)))
    assert [m.grouping for m in guess_table_relations(original, other, margin=0.9)] == expected


def test_empty_original_matches_an_empty_other_with_nan_similarity():
    original = pd.DataFrame({"a": pd.Series([], dtype=float)})
    [match] = guess_table_relations(original, original)
    assert match.grouping == "a" and math.isnan(match.similarity)
    assert guess_table_relations(original, pd.DataFrame({"a": [1]})) == []


# ---------------------------------------------------------------- pipeline


def test_pipeline_aggregates_per_feature_and_metric():
    # Forty rows a side: the second's values spread five times as wide about the same middle, beyond sampling.
    d1 = pd.DataFrame({"x": np.linspace(1.0, 4.0, 40), "y": [f"v{i}" for i in range(40)]})
    d2 = pd.DataFrame({"x": np.linspace(-5.0, 10.0, 40), "y": range(40)})
    pipeline = FingerprintPipeline(d1, d2, 0.9, None, None)
    pipeline.run()
    assert pipeline.compare_result.type is ValidationType.REPLICA
    aggregates = {(a.name, a.metric): (a.total_issues_tested, a.issues_found, a.threshold)
                  for a in pipeline.get_aggregate_issues()}
    assert len(aggregates) == 10
    assert aggregates[("replica", "min")] == (1, 1, (0.9, 0.9)) and aggregates[("replica", "count")] == (1, 0, (0.9, 0.9))
    assert aggregates[("Column types are different", None)] == (1, 1, (0.9, 0.9))
    issues = {(i.name, i.metric): i for i in pipeline.get_issues_output()}
    assert set(issues) == {("replica", "min"), ("replica", "max"), ("replica", "std"),
                           ("Column types are different", None)}
    assert issues[("replica", "min")].metric_value == 1.0
    assert math.isnan(issues[("Column types are different", None)].metric_value)
    [segment] = pipeline.get_segments()
    # The whole-dataset segment carries the rows of the table compared.
    assert (segment.name, segment.business_rule, segment.is_global) == ("all", "all", True)
    assert segment.number_of_samples == segment.total_number_of_samples == len(d2)


def test_pipeline_per_field_margins_and_argument_checks():
    d1 = pd.DataFrame({"x": [1.0, 2.0], "z": [1.0, 2.0]})
    pipeline = FingerprintPipeline(d1, d1.copy(), 0.9, {"x": 0.5}, None, metrics=["count"])
    pipeline.run()
    assert {a.threshold for a in pipeline.get_aggregate_issues()} == {(0.5, 0.5), (0.9, 0.9)}
    with pytest.raises(AssertionError):
        FingerprintPipeline(d1, [1, 2], 0.9, {}, None)
    with pytest.raises(AssertionError):
        fp.FingerprintStep().add_issues(FingerprintPipeline(d1, d1, 0.9, {}, None))


@pytest.mark.parametrize("second, relation, found", [
    # The rows as they were, one column dropped: a part, which the mean and sum alone never flagged.
    (lambda t: t.drop(columns="c3"), ValidationType.PART, [("missing feature", "c3", None)]),
    (lambda t: t.rename(columns={"c3": "renamed"}), ValidationType.REPLICA,
     [("missing feature", "c3", None), ("new feature", "renamed", None)]),
    (lambda t: pd.DataFrame({"Lag1": [0.1, 0.2], "Today": [1.0, 2.0]}), ValidationType.PIVOT,
     [("missing feature", name, None) for name in ("c0", "c1", "c2", "c3")]
     + [("new feature", "Lag1", None), ("new feature", "Today", None),
        ("no common feature", "all", "columns of the first table: ['c0', 'c1', 'c2', 'c3']; of the second: "
                                     "['Lag1', 'Today']")]),
], ids=["dropped", "renamed", "nothing in common"])
def test_columns_gone_new_or_not_shared_are_issues_naming_them(second, relation, found):
    table = _table(200)
    pipeline = FingerprintPipeline(table, second(table), 0.9, None, None)
    pipeline.run()
    assert pipeline.compare_result.type is relation
    issues = [(i.name, i.feature, i.value) for i in pipeline.get_issues_output()]
    assert [issue for issue in issues if issue[0] not in ("part", "replica", "pivot")] == found
    assert {i.segment for i in pipeline.get_issues_output()} == {"all"}


def test_grouped_issues_carry_their_groups_segment_with_its_rows():
    d1 = pd.DataFrame({"g": ["a", "a", "b", "b", "c"], "h": [1, 2, 1, 1, 1], "x": [1.0, 2.0, 3.0, 4.0, 5.0]})
    d2 = pd.DataFrame({"g": ["a", "a", "b", "b", "b"], "h": [1, 2, 1, 1, 1], "x": [1.0, 2.0, 30.0, 40.0, 50.0]})
    pipeline = FingerprintPipeline(d1, d2, 0.9, None, "g", metrics=["mean"])
    pipeline.run()
    assert [(i.name, i.feature, i.segment) for i in pipeline.get_issues_output()] == [
        ("missing group", "g", '"g" = "c"'), ("replica", "x", '"g" = "b"')]
    segments = {s.name: (s.number_of_samples, s.total_number_of_samples) for s in pipeline.get_segments()}
    assert segments == {"all": (5, 5), '"g" = "c"': (0, 5), '"g" = "b"': (3, 5)}
    # Groups of several columns name each column's value.
    pipeline = FingerprintPipeline(d1, d2, 0.9, None, ["g", "h"], metrics=["mean"])
    pipeline.run()
    assert {i.segment for i in pipeline.get_issues_output()} == {'"g" = "c" and "h" = 1', '"g" = "b" and "h" = 1'}
