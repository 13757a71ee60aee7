"""Publication of what one segment tree found: its segments, its issues and their counts."""

from __future__ import annotations

from typing import Any, Callable, Mapping, Optional, Tuple

from ovix_vantrel.core.algorithms.segment_types import SegmentSummary, SegmentSummaryDict
from ovix_vantrel.core.issues.issues import Issue, IssueAggregate, IssueBuilder, SegmentBuilder

# The key under which every tree lists the node that holds all rows.
WHOLE_DATASET_RULE = "all"


def update_segments(
    segment_masks: Mapping[int, SegmentSummary],
    segment_business_rules: Mapping[int, str],
    all_segments: SegmentSummaryDict,
    critical_segments: SegmentSummaryDict,
    pipeline: Any,
    issue_name: str,
    athreshold_interval: Tuple[float, float],
    feature: Optional[str] = None,
    metric: Optional[Callable[..., Any]] = None,
    measure: Optional[Callable[..., Any]] = None,
    issue_aggregate: Optional[IssueAggregate] = None,
    held: Optional[Callable[[str, Issue], None]] = None,
) -> None:
    """Publish every labelled segment on the pipeline, raise an issue for each one whose rule is
    critical, and count each label on the aggregate as found or as tested.

    A rule the pipeline already holds is not stored twice: the stored segment takes this call's
    tag, and an issue names the stored segment. With ``held``, each critical rule's issue is handed to it
    (with its rule) instead, and neither published nor counted: a search that judges its segments once
    all are weighed publishes and counts them then.
    """
    segment_builder = SegmentBuilder()
    issue_builder = IssueBuilder()
    tagged_by = metric if metric is not None else measure
    tag = tagged_by.__name__ if tagged_by is not None else None
    for label in segment_masks:
        rule = segment_business_rules[label]
        summary = all_segments[rule]
        segment_builder.reset().add_name(label).add_business_rule(rule)
        segment_builder.add_mask(summary.business_rule_or_mask)
        segment_builder.add_raw_business_rule(summary.raw_business_rule)
        segment_builder.add_parent_business_rule(summary.parent_business_rule)
        segment_builder.add_number_of_samples(summary.number_of_samples)
        segment_builder.add_total_number_of_samples(summary.total_number_of_samples)
        # The node of all rows stands for the whole dataset, and is stored as such.
        segment_builder.add_global_tag(rule == WHOLE_DATASET_RULE)
        if tag is not None:
            segment_builder.add_tag({tag})
        kept_name = pipeline.add_segment(segment_builder.build())
        if rule not in critical_segments:
            if issue_aggregate is not None:
                issue_aggregate.add_issue_tested()
            continue
        issue_builder.reset().add_issue_name(issue_name).add_segment(kept_name).add_threshold(athreshold_interval)
        if metric is not None:
            issue_builder.add_metric(metric, summary.score)
        if measure is not None:
            issue_builder.add_measure(measure, summary.score)
        if feature is not None:
            issue_builder.add_feature_name(feature)
        issue = issue_builder.build()
        if held is not None:
            held(rule, issue)
            continue
        pipeline.add_issue(issue)
        if issue_aggregate is not None:
            issue_aggregate.add_issue_found(issue)
