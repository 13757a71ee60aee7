"""Issues, aggregates and the issue builder."""

import dataclasses
import math

import pytest

import ovix_vantrel.core.issues as issues_package
from ovix_vantrel.core.issues import DEFAULT_ISSUE_LIMIT, Issue, IssueAggregate, IssueBuilder


def metric(**kwargs):
    return 0.5


@pytest.mark.parametrize(
    "name, threshold, message",
    [
        ("", (0.0, 1.0), "The issue must have an non-empty name."),
        (None, (0.0, 1.0), "The issue must have an non-empty name."),
        ("", None, "The issue must have an non-empty name."),
        ("x", None, "The issue must have a threshold."),
        ("x", (), "The issue must have a threshold."),
        ("x", (0.5,), "The issue must have a threshold."),
        ("x", (0.8, 0.2), "The lower threshold cannot be greater than the upper threshold."),
        ("x", (0.5, 0.0), "The lower threshold cannot be greater than the upper threshold."),
    ],
)
def test_invalid_issues_are_refused(name, threshold, message):
    with pytest.raises(ValueError) as error:
        Issue(name, "f", "all", threshold=threshold)
    assert str(error.value) == message


@pytest.mark.parametrize("threshold", [(0.2, 0.8), (0.5, 0.5), (None, 0.5), (0.5, None), (None, None),
                                       (math.nan, 0.1)])
def test_valid_thresholds(threshold):
    assert Issue("x", "f", "all", threshold=threshold).threshold == threshold


def test_defaults_equality_hash_and_immutability():
    issue = Issue("x", None, "all", threshold=(0.0, 1.0))
    assert math.isnan(issue.measure_value) and math.isnan(issue.metric_value)
    assert issue.measure is issue.metric is issue.value is issue.potential_causes is None
    fields = dict(name="x", feature="f", segment="all", metric=metric, metric_value=0.3, measure_value=0.2,
                  threshold=(0.1, 0.9), value=4)
    assert Issue(**fields) == Issue(**fields) and hash(Issue(**fields)) == hash(Issue(**fields))
    assert Issue(**fields) != Issue(**{**fields, "value": 5})
    with pytest.raises(dataclasses.FrozenInstanceError):
        issue.name = "y"


def test_aggregate_counts_found_and_tested_issues():
    aggregate = IssueAggregate(name="drift", threshold=(0.0, 0.2))
    assert (aggregate.features, aggregate.segments, aggregate.total_issues_tested, aggregate.issues_found) == (
        set(), set(), 0, 0)
    assert IssueAggregate("a").features is not IssueAggregate("b").features

    found = Issue("drift", "age", "all", metric=metric, threshold=(0.0, 0.2))
    aggregate.add_issue_found(found)
    aggregate.add_issue_found(found)
    aggregate.add_issue_found(Issue("drift", None, None, threshold=(0.0, 0.2)))
    for _ in range(3):
        aggregate.add_issue_tested()
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (6, 3)
    assert aggregate.features == {"age"} and aggregate.segments == {"all"}
    assert aggregate.metric is None  # the last issue counted wins, absent included
    assert aggregate.threshold == (0.0, 0.2)


def test_aggregate_ignores_issues_of_another_name_and_hashes_by_name():
    aggregate = IssueAggregate(name="drift")
    before = dataclasses.replace(aggregate)
    aggregate.add_issue_found(Issue("other", "f", "all", threshold=(0, 1)))
    assert aggregate == before
    busier = IssueAggregate(name="drift", issues_found=2, total_issues_tested=2)
    assert hash(busier) == hash(aggregate) and busier != aggregate


def test_builder_defaults_and_threshold_setters():
    built = IssueBuilder().add_issue_name("x").build()
    assert built.threshold == (0.0, 1.0) and math.isnan(built.metric_value) and built.feature is None
    assert IssueBuilder().add_issue_name("x").add_upper_threshold(0.3).build().threshold == (0.0, 0.3)
    assert IssueBuilder().add_issue_name("x").add_lower_threshold(0.7).build().threshold == (0.7, 1.0)
    assert IssueBuilder().add_threshold((0.1, 0.9)).add_upper_threshold(0.5).threshold == (0.1, 0.5)
    with pytest.raises(ValueError, match="lower threshold"):
        IssueBuilder().add_issue_name("x").add_lower_threshold(2.0).build()
    with pytest.raises(ValueError, match="non-empty name"):
        IssueBuilder().build()
    with pytest.raises(TypeError):
        IssueBuilder().add_threshold(None).add_upper_threshold(0.5)


def test_builder_keeps_its_fields_between_builds_and_reset_restores_them():
    builder = IssueBuilder().add_issue_name("dup").add_feature_name("age").add_value(3)
    first = builder.build()
    assert first == builder.build() and first.feature == "age" and first.name == "dup"
    second = builder.add_value(4).build()
    assert (first.value, second.value) == (3, 4) and dataclasses.replace(second, value=3) == first
    builder.add_threshold((0.4, 0.6)).add_metric(metric, 0.1).reset()
    assert vars(builder) == vars(IssueBuilder())
    assert builder.threshold == (0.0, 1.0)


def test_from_issue_copies_the_tested_fields_only():
    issue = Issue("x", "f", "seg", measure=metric, measure_value=0.2, metric=metric, metric_value=0.3,
                  threshold=(0.1, 0.4), value=7, error_overview="bad")
    copy = IssueBuilder.from_issue(issue).build()
    assert copy == dataclasses.replace(issue, value=None, error_overview=None)


def test_package_surface():
    assert issues_package.__all__ == ["Issue", "IssueAggregate", "IssueBuilder", "Segment", "SegmentBuilder",
                                      "find_segment_parent", "DataIssue", "DataIssueBuilder", "DEFAULT_ISSUE_LIMIT"]
    assert DEFAULT_ISSUE_LIMIT == 10000
