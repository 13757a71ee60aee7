"""Concept-drift root-cause pipeline: concept-drift decision trees find the segments in which the
relation between a feature and the target changed between a base and a comparison dataset."""

from __future__ import annotations

import logging
from typing import Any, Callable, List, Mapping, Optional

from ovix_vantrel.core.algorithms import OvixConceptDriftDecisionTree
from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.datasets.utils import classes_numbered, target_class_count
from ovix_vantrel.core.measures.drift_measures import DriftMeasure, applies_to_column
from ovix_vantrel.core.pipelines._segment_search import (
    GrownSideBySide,
    SearchFamily,
    SegmentLabels,
    SideAggregates,
    TwoDatasetSegmentsRCA,
    TwoDatasetSegmentsStep,
    frame_with_target,
    interval_of,
    log_search,
    searched_sides,
)
from ovix_vantrel.core.pipelines._threshold_steps import Threshold
from ovix_vantrel.core.pipelines.pipeline import Pipeline
from ovix_vantrel.core.store import Store

ConceptDriftMeasure = Callable[..., DriftMeasure]

ISSUE_PREFIX = "concept_drift_RCA"


class RCAConceptDriftSegmentsStep(TwoDatasetSegmentsStep):
    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        pipeline.add_tag("RCAConceptDriftSegmentsStep - find measures below or below a threshold")
        base = self.base_dataset
        target_name = base.target_name
        # Both frames are built once and shared by every tree of the run; the comparison's target
        # column carries the base dataset's target name, which the trees look up on both sides.
        base_frame = frame_with_target(base, target_name)
        comparison_frame = frame_with_target(self.comparison_dataset, target_name)
        continuous, categorical = list(base.continuous_features), list(base.categorical_features)
        # The tree counts the target by its own kind: listed with the categories when it is one.
        if base.target_categorical:
            categorical.append(target_name)
        # As the plain scan does: a measure of ordered bins is not taken where the target's positions are
        # only the numbering of its classes.
        numbered = classes_numbered(target_class_count(base, self.comparison_dataset))
        sides = searched_sides(self.ignore_lower, self.ignore_upper)
        labels = SegmentLabels()
        aggregates = SideAggregates(pipeline)
        family = SearchFamily(pipeline)
        trees = GrownSideBySide(pipeline)
        for feature in self.features:
            log.info(f"RCA concept drift scan for feature {feature}")
            for measure in self.measures_list:
                name = measure.__name__
                log.info(f"Measure = {name}")
                interval = interval_of(name, self.threshold_lookup, self.threshold_interval)
                if not applies_to_column(measure, numbered):
                    log.info(f"Concept drift measure '{name}' for {feature} - not searched: the target "
                             f"{target_name} holds classes, which have no order to measure over")
                    for side in sides:
                        aggregates.get(f"{ISSUE_PREFIX}_{side.suffix}", side, interval, measure=measure)
                    continue
                for side in sides:
                    bound = side.bound(interval)
                    log_search(log, side, bound)
                    options = dict(
                        x=base_frame,
                        y=comparison_frame,
                        score_feature=feature,
                        target_feature=target_name,
                        measure=measure,
                        continuous=continuous,
                        categorical=categorical,
                        maximize=side.maximize,
                        threshold=bound,
                        min_samples=self.group_threshold,
                        find_most_granular=self.find_most_granular,
                    )
                    if self.encoders is not None:
                        options["encoders"] = self.encoders
                    tree = OvixConceptDriftDecisionTree(**options, **self.kwargs)
                    tree.keeps_row_masks = base.data_backend == DataBackend.PANDAS
                    issue_name = f"{ISSUE_PREFIX}_{side.suffix}"
                    aggregate = aggregates.get(issue_name, side, interval, measure=measure)
                    # A divergence shows a change by passing its upper bound: only that verdict is held
                    # to the noise of the segments weighed.
                    trees.add(tree, labels, issue_name, interval, aggregate, feature=feature, measure=measure,
                              family=family if side.maximize else None, side=side)
                    # Held by `trees` alone, which lets each go once published: the verdicts need their counts only.
                    del tree
        trees.publish()
        family.judge()


class IdentifyConceptDriftIssuesRCA(TwoDatasetSegmentsRCA):
    """Pipeline automatically finds segments in the data where there is concept drift"""

    TYPE = "identify-concept-drift"
    STEP = RCAConceptDriftSegmentsStep

    # Only the tested side differs from the other two-dataset searches: the upper one, by default.
    def __init__(
        self,
        pipeline: Optional[Pipeline] = None,
        store: Optional[Store] = None,
        base_dataset: Optional[AbstractDataset] = None,
        comparison_dataset: Optional[AbstractDataset] = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        min_segment_size: Optional[float] = None,
        drift_measures: Optional[List[ConceptDriftMeasure]] = None,
        features: Optional[List[str]] = None,
        encoders: Optional[Mapping[str, Any]] = None,
        find_most_granular: bool = False,
        **kwargs: Any,
    ):
        super().__init__(
            pipeline, store, base_dataset, comparison_dataset, threshold_lower, threshold_upper,
            ignore_lower_threshold, ignore_upper_threshold, threshold_lookup, min_segment_size, drift_measures,
            features, encoders, find_most_granular, **kwargs,
        )

    def _default_min_segment_size(self, rows: int) -> float:
        return float(rows * 0.02)
