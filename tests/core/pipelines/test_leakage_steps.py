"""The custom-metric leakage steps: the measure chosen per kind of feature and compared variable,
the issue and volume thresholds, and what a run leaves in the pipeline and its store."""

import math

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.measures import Measure, cramersv, pearsons, pointbiserial, rankbiserial
from ovix_vantrel.core.pipelines.pipeline_steps import (
    DemographicCustomMetricLeakageStep,
    TargetCustomMetricLeakageStep,
)
from ovix_vantrel.core.pipelines.pipeline_steps.leakage_steps import AbstractCustomMetricLeakageStep, LeakageIssueParams
from ovix_vantrel.core.store import Store
from tests.core.pipelines.steps_support import StepPipeline, bias_dataset, store_with

N = 60


def kinds_dataset(target, target_categorical=True, training=True):
    rng = np.random.default_rng(7)
    x = pd.DataFrame({"num": rng.normal(0, 1, N), "yes_no": rng.choice(["yes", "no"], N),
                      "three": rng.choice(["a", "b", "c"], N)})
    group = rng.choice(["p", "u"], N)
    parts = dict(categorical=["yes_no", "three"], target_categorical=target_categorical)
    if training:
        return bias_dataset(x, target(rng), group, **parts)
    return bias_dataset(x.iloc[:0], [], [], x, target(rng), group, **parts)


def run_step(step, dataset, masks=None, store=None):
    store = store if store is not None else Store()
    store.dataset = dataset
    store.segment_masks = masks if masks is not None else {0: np.ones(N, dtype=bool)}
    pipeline = StepPipeline(store=store)
    step.execute(pipeline.log, pipeline)
    return pipeline


def continuous_target(rng):
    return rng.normal(0, 1, N)


def binary_target(rng):
    return rng.choice([0, 1], N)


def three_valued_target(rng):
    return rng.choice([0, 1, 2], N)


@pytest.mark.parametrize(
    ("step_class", "target", "target_categorical", "expected"),
    [
        # feature order: num, yes_no, three
        (TargetCustomMetricLeakageStep, continuous_target, False, ["pearsons", "pointbiserial", "rankbiserial"]),
        (TargetCustomMetricLeakageStep, binary_target, True, ["pointbiserial", "cramersv"]),
        (TargetCustomMetricLeakageStep, three_valued_target, True, ["rankbiserial", "cramersv"]),
        # The protected attribute names groups whatever the target is: categorical features meet it
        # with the categorical/categorical measure, continuous ones with the binary one (two groups).
        (DemographicCustomMetricLeakageStep, continuous_target, False, ["pointbiserial", "cramersv"]),
        (DemographicCustomMetricLeakageStep, binary_target, True, ["pointbiserial", "cramersv"]),
    ],
)
def test_measure_follows_the_kinds_of_feature_and_compared_variable(step_class, target, target_categorical,
                                                                     expected):
    step = step_class(issue_threshold=2.0, group_threshold=0)
    pipeline = run_step(step, kinds_dataset(target, target_categorical))
    assert step.segment_measures == {0: expected}
    assert [aggregate.measure.__name__ for aggregate in pipeline.aggregate_issues] == expected
    rows = pipeline.store.get(step.get_issue_name() + "_data", None)
    # A two-valued text side enters point-biserial as 0/1, so every pair has a value.
    assert all(math.isfinite(row.issue_measure_value) for row in rows)


def _fixed(value):
    def fixed(x, y):
        return Measure("fixed", value)

    return fixed


@pytest.mark.parametrize(
    ("value", "volume", "issue_name", "volume_issue", "raised"),
    [
        (0.9, 60, "no_issue", "no_issue", False),
        (0.9000001, 60, "target_leakage_issue", "no_issue", True),
        (-0.95, 60, "target_leakage_issue", "no_issue", True),
        (0.95, 50, "target_leakage_issue", "low_volume_group", True),  # exactly the group threshold
        (0.95, 49, "target_leakage_issue", "low_volume_group", False),
        (math.nan, 60, "no_issue", "no_issue", False),
        (None, 60, "no_issue", "no_issue", False),
    ],
)
def test_issue_and_volume_thresholds(value, volume, issue_name, volume_issue, raised):
    measure = _fixed(value)
    step = TargetCustomMetricLeakageStep(cont_cont_measure=measure, cat_cat_measure=measure,
                                         cat_cont_measure=measure, binary_cont_measure=measure,
                                         issue_threshold=0.9, group_threshold=50)
    mask = np.arange(N) < volume
    pipeline = run_step(step, kinds_dataset(binary_target), {"s": mask})
    rows = pipeline.store.target_leakage_data
    assert [row[3:] for row in rows] == [(issue_name, volume, volume_issue)] * 3
    expected_value = math.nan if value is None else value
    assert all(row.issue_measure_value == expected_value or math.isnan(expected_value) for row in rows)
    assert len(pipeline.issues) == (3 if raised else 0)
    [aggregate] = pipeline.aggregate_issues
    # A segment below the group threshold is not judged: its pairs are not counted as tested.
    tested = 3 if volume >= 50 else 0
    assert (aggregate.name, aggregate.total_issues_tested, aggregate.issues_found) == (
        "target_leakage_issue", tested, 3 if raised else 0)
    # Leaking rows are listed even where the segment is too small to raise an issue.
    assert pipeline.store.target_leakage_issues == ([row for row in rows] if issue_name != "no_issue" else [])
    if raised:
        issue = pipeline.issues[0]
        assert (issue.segment, issue.threshold, issue.measure_value) == ("s", (0.0, 0.9), value)


def test_a_run_records_its_thresholds_and_tag_even_on_a_refused_dataset():
    step = DemographicCustomMetricLeakageStep()
    plain = kinds_dataset(binary_target)
    plain_store = store_with(segment_masks={})
    pipeline = StepPipeline(store=plain_store)
    plain_store.dataset = object()
    with pytest.raises(ValueError) as refused:
        step.execute(pipeline.log, pipeline)
    assert str(refused.value) == 'Unable to run "DemographicLeakageStep" analysis on pipeline dataset.'
    assert plain_store.thresholds == [
        ("DemographicLeakageStep", "group_threshold", 1000),
        ("DemographicLeakageStep", "issue_threshold", 0.9),
        ("DemographicLeakageStep", "issue_metric", [cramersv, rankbiserial, pointbiserial, pearsons]),
    ]
    assert plain_store.tags == ["Identify Data Leakage - Demographic leakage"]
    assert run_step(TargetCustomMetricLeakageStep(), plain).store.tags == ["Identify Data Leakage - Target leakage"]


@pytest.mark.parametrize(
    ("step_class", "name", "tag", "issue"),
    [
        (TargetCustomMetricLeakageStep, "TargetLeakageStep", "Identify Data Leakage - Target leakage",
         "target_leakage"),
        (DemographicCustomMetricLeakageStep, "DemographicLeakageStep", "Identify Data Leakage - Demographic leakage",
         "demographic_leakage"),
    ],
)
def test_step_names(step_class, name, tag, issue):
    step = step_class()
    assert (step.get_step_name(), step.get_step_tag(), step.get_issue_name()) == (name, tag, issue)
    assert (step.issue_threshold, step.group_threshold, step.issue_measure_used) == (0.9, 1000, None)


def test_no_segments_means_no_rows_issues_or_aggregates():
    pipeline = run_step(TargetCustomMetricLeakageStep(), kinds_dataset(binary_target), masks={})
    store = pipeline.store
    assert (store.target_leakage_data, store.target_leakage_issues, store.issues_summary) == ([], [], [])
    assert pipeline.aggregate_issues == [] and len(store.thresholds) == 3


def test_dataset_without_training_rows_is_analysed_on_its_validation_rows():
    dataset = kinds_dataset(binary_target, training=False)
    step = DemographicCustomMetricLeakageStep(group_threshold=0)
    pipeline = run_step(step, dataset)
    rows = pipeline.store.demographic_leakage_data
    assert [row.feature_name for row in rows] == ["num", "yes_no", "three"]
    assert all(row.group_volume == N for row in rows)


def test_measures_sharing_a_name_share_an_aggregate_and_the_summary_grows_a_parent_list():
    parent = store_with(issues_summary=["earlier"])
    store = Store(parent_store=parent)
    measure = _fixed(0.99)
    step = TargetCustomMetricLeakageStep(cont_cont_measure=measure, cat_cat_measure=measure,
                                         cat_cont_measure=measure, binary_cont_measure=measure, group_threshold=0)
    pipeline = run_step(step, kinds_dataset(binary_target), store=store)
    [aggregate] = pipeline.aggregate_issues
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (3, 3)
    assert store.issues_summary is parent.issues_summary
    assert store.issues_summary[0] == "earlier" and len(store.issues_summary) == 4
    assert isinstance(store.issues_summary[1], LeakageIssueParams)


class _FeaturesAgainstTarget(AbstractCustomMetricLeakageStep):
    """A step of a user's own that gives exactly the six operations the abstract step asks for."""

    def get_step_name(self):
        return "OwnLeakageStep"

    def get_step_tag(self):
        return "Identify Data Leakage - Own leakage"

    def verify_dataset(self, pipeline):
        return True

    def get_issue_name(self):
        return "own_leakage"

    def get_data(self, adataset):
        return adataset.features_training.to_numpy(), adataset.target_training.to_numpy()

    def is_target_binary(self, dataset):
        return False


@pytest.mark.parametrize(
    ("target", "target_categorical", "expected"),
    [
        # The compared variable is taken as the dataset's target kind when a step says nothing else.
        (continuous_target, False, ["pearsons", "pointbiserial", "rankbiserial"]),
        (three_valued_target, True, ["rankbiserial", "cramersv"]),
    ],
)
def test_a_step_giving_the_six_abstract_operations_runs(target, target_categorical, expected):
    step = _FeaturesAgainstTarget(issue_threshold=2.0, group_threshold=0)
    pipeline = run_step(step, kinds_dataset(target, target_categorical))
    assert step.segment_measures == {0: expected}
    assert pipeline.store.own_leakage_data
