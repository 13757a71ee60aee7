"""Spark fingerprints judge a random part of a table and an aggregate whose groups miss some
combinations as pandas does, from the same sampling errors."""

from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.pipelines.fingerprint import ValidationType, compare_datasets
from ovix_vantrel.spark.fingerprints import spark_compare_datasets

COMPAS = Path(__file__).resolve().parents[1] / "core" / "data" / "compas.csv"


def _outcomes(result):
    return result.type, [(r.feature, r.group, r.metric, r.passed) for r in result.results]


@pytest.mark.parametrize("grouping", [None, "sex"])
def test_a_random_part_and_a_moved_mean_are_judged_as_on_pandas(session, grouping):
    frame = pd.read_csv(COMPAS)
    part = frame.iloc[np.sort(np.random.default_rng(4).permutation(len(frame))[:300])]
    moved = part.assign(age=part["age"] + frame["age"].std())
    for second, failing in ((part, set()), (moved, {"age"})):
        expected = compare_datasets(frame, second, margin=0.99, grouping=grouping)
        assert {r.feature for r in expected.results if not r.passed} == failing
        found = spark_compare_datasets(session.createDataFrame(frame), session.createDataFrame(second), margin=0.99,
                                       grouping=grouping)
        assert _outcomes(found) == _outcomes(expected)


def test_a_sample_of_centred_columns_is_a_sample_on_spark(session):
    frame = pd.read_csv(COMPAS.parent / "diabetes.csv").astype(float)
    features = frame.columns.drop("target")
    frame[features] = (frame[features] - frame[features].mean()) / frame[features].std()
    half = frame.iloc[np.sort(np.random.default_rng(0).permutation(len(frame))[: len(frame) // 2])]
    # Standardised features sum to about zero in any part: only the target tells a sample from an aggregate.
    moved = half.assign(bmi=half["bmi"] + 0.25)
    expected = compare_datasets(frame, moved)
    found = spark_compare_datasets(session.createDataFrame(frame), session.createDataFrame(moved))
    assert expected.type is ValidationType.SAMPLE
    assert _outcomes(found) == _outcomes(expected)


def test_a_group_by_with_empty_combinations_is_an_aggregate_on_spark(session):
    frame = pd.read_csv(COMPAS)
    means = frame.groupby(["sex", "race"], as_index=False).mean(numeric_only=True)
    found = spark_compare_datasets(session.createDataFrame(frame), session.createDataFrame(means), margin=0.99)
    assert found.type is ValidationType.PIVOT is compare_datasets(frame, means, margin=0.99).type


def _answers(rows=400, columns=8):
    """Few-valued columns, a null and a NaN among them (which Spark tells apart and pandas does not)."""
    generator = np.random.default_rng(6)
    table = pd.DataFrame({f"q{i}": generator.integers(0, 5, rows).astype(float) for i in range(columns)})
    table.loc[generator.random(rows) < 0.02, "q1"] = np.nan
    return table


_KEYS = ["q0", "q1", "q2", "q5"]


def _late_repeat(table):
    grouped = table.groupby(_KEYS, dropna=False).size().reset_index(name="rows")
    return pd.concat([grouped.iloc[:-1], grouped.iloc[:1]], ignore_index=True)


@pytest.mark.parametrize("second", [
    lambda t: t.groupby(_KEYS, dropna=False).size().reset_index(name="rows"),
    _late_repeat,
    lambda t: t.sample(t.groupby(_KEYS, dropna=False).ngroups, random_state=3),
], ids=["group-by", "a group repeated last", "a sample as large"])
def test_one_row_per_group_of_few_valued_columns_is_judged_as_on_pandas(session, second):
    table = _answers()
    other = second(table)
    found = spark_compare_datasets(session.createDataFrame(table), session.createDataFrame(other))
    assert found.type is compare_datasets(table, other).type


@pytest.mark.parametrize("grouping", [None, "sex"])
def test_random_halves_and_a_changed_spread_are_judged_as_on_pandas(session, grouping):
    frame = pd.read_csv(COMPAS)
    order = np.random.default_rng(3).permutation(len(frame))
    first, second = frame.iloc[np.sort(order[:750])], frame.iloc[np.sort(order[750:1500])]
    # The extremes, median and spread of the ages of one half moved beyond what halves give.
    changed = second.assign(age=second["age"] * 1.3 + 5)
    metrics = ["min", "max", "median", "std"]
    for other, failing in ((second, set()), (changed, {"age"})):
        expected = compare_datasets(first, other, margin=0.99, grouping=grouping, metrics=metrics)
        assert {r.feature for r in expected.results if not r.passed} == failing
        found = spark_compare_datasets(session.createDataFrame(first), session.createDataFrame(other), margin=0.99,
                                       grouping=grouping, metrics=metrics)
        assert _outcomes(found) == _outcomes(expected)
