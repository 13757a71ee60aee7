"""Target and demographic leakage per segment and feature, each pair measured with the association
measure that fits the kinds of the feature and of the variable it is compared with."""

from __future__ import annotations

import math
from abc import abstractmethod
from logging import Logger
from typing import Any, Callable, Dict, List, NamedTuple, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset
from ovix_vantrel.core.datasets.bias_dataset import BiasDataset
from ovix_vantrel.core.datasets.time_values import measured_frame
from ovix_vantrel.core.issues import IssueAggregate, IssueBuilder
from ovix_vantrel.core.measures import cramersv, pearsons, pointbiserial, rankbiserial
from ovix_vantrel.core.pipelines.pipeline import Step
from ovix_vantrel.core.pipelines.steps import _numeric_side

__all__ = [
    "AbstractCustomMetricLeakageStep",
    "DemographicCustomMetricLeakageStep",
    "LeakageIssueParams",
    "TargetCustomMetricLeakageStep",
]

NO_ISSUE = "no_issue"
LOW_VOLUME_GROUP = "low_volume_group"


class LeakageIssueParams(NamedTuple):
    """One tested (segment, feature) pair."""

    segment_label: Any
    feature_name: str
    issue_measure_value: float
    issue_name: str
    group_volume: int
    group_volume_issue: str


def _is_two_valued(values: Any) -> bool:
    # Missing entries are no value of their own: a yes/no column with gaps is still two-valued.
    return pd.Series(np.asarray(values, dtype=object)).nunique(dropna=True) == 2


def _measured(measure: Callable, x: np.ndarray, y: np.ndarray) -> Tuple[str, float]:
    measure_name, value = measure(x, y)
    # A measure that cannot be computed (or answers None) is tested, never an issue.
    return measure_name, math.nan if value is None else float(value)


class AbstractCustomMetricLeakageStep(Step):
    """Flags the features of every segment whose association with a compared variable is above
    ``issue_threshold``; segments smaller than ``group_threshold`` rows raise no issue."""

    def __init__(self, cont_cont_measure=pearsons, cat_cat_measure=cramersv, cat_cont_measure=rankbiserial,
                 binary_cont_measure=pointbiserial, issue_threshold: float = 0.9, group_threshold: float = 1000):
        self.cont_cont_measure = cont_cont_measure
        self.cat_cat_measure = cat_cat_measure
        self.cat_cont_measure = cat_cont_measure
        self.binary_cont_measure = binary_cont_measure
        self.issue_threshold = issue_threshold
        self.group_threshold = group_threshold
        self.issue_measure_used = None
        # Segment label -> names of the measures applied to its features in the last run.
        self.segment_measures: Dict[Any, List[str]] = {}

    @abstractmethod
    def get_step_name(self) -> str:
        return "CustomMetricStep"

    @abstractmethod
    def get_step_tag(self) -> str:
        return "Identify Data Leakage - Unknown leakage"

    @abstractmethod
    def verify_dataset(self, pipeline) -> bool:
        return pipeline.store.get("dataset", None) is not None

    @abstractmethod
    def get_issue_name(self) -> str:
        return "leakage"

    @abstractmethod
    def get_data(self, adataset: AbstractDataset) -> Tuple[np.ndarray, np.ndarray]:
        """The feature matrix of the analysed part and the compared variable, one value per row."""

    @abstractmethod
    def is_target_binary(self, dataset: AbstractDataset) -> bool:
        return False

    def compared_variable_categorical(self, dataset: AbstractDataset) -> bool:
        """Whether the compared variable is categorical, which decides the measure of each pair: as the
        dataset's target is, unless a step knows its variable better."""
        return bool(dataset.target_categorical)

    @staticmethod
    def analysed_part(adataset: AbstractDataset) -> str:
        """The training part, or the validation part of a dataset without training rows."""
        return "training" if adataset.number_of_training_samples > 0 else "validation"

    def choose_measure(self, feature_categorical: bool, feature_binary: bool, compared_categorical: bool,
                       compared_binary: bool) -> Tuple[Callable, bool]:
        """The measure of one pair, and whether the compared variable is its first argument."""
        if feature_categorical:
            if compared_categorical:
                return self.cat_cat_measure, False
            return (self.binary_cont_measure if feature_binary else self.cat_cont_measure), False
        if compared_categorical:
            return (self.binary_cont_measure if compared_binary else self.cat_cont_measure), True
        return self.cont_cont_measure, True

    def execute(self, log: Logger, pipeline, **kwargs) -> None:
        step_name = self.get_step_name()
        store = pipeline.store
        store.set_default("thresholds", [])
        store.thresholds.extend([
            (step_name, "group_threshold", self.group_threshold),
            (step_name, "issue_threshold", self.issue_threshold),
            (step_name, "issue_metric",
             [self.cat_cat_measure, self.cat_cont_measure, self.binary_cont_measure, self.cont_cont_measure]),
        ])
        leakage_issue_name = self.get_issue_name() + "_issue"
        pipeline.add_tag(self.get_step_tag())
        leakage_data: List[LeakageIssueParams] = []
        issue_aggregate: Dict[str, IssueAggregate] = {}
        ib = IssueBuilder()
        if not self.verify_dataset(pipeline):
            raise ValueError(f'Unable to run "{step_name}" analysis on pipeline dataset.')
        dataset = store.dataset
        segment_data, segment_target = self.get_data(adataset=dataset)
        compared_binary = self.is_target_binary(dataset=dataset)
        compared_categorical = self.compared_variable_categorical(dataset)
        categorical = set(dataset.categorical_features)
        feature_names = list(dataset.feature_names)
        # Per feature, not per segment: the kind of a feature is that of all its rows.
        choices = []
        for name in feature_names:
            feature_categorical = name in categorical
            feature_binary = feature_categorical and _is_two_valued(dataset.feature(name))
            choices.append(self.choose_measure(feature_categorical, feature_binary, compared_categorical,
                                               compared_binary))
        compared_as_number = segment_target
        if any(compared_first and measure is self.binary_cont_measure for measure, compared_first in choices):
            # A two-valued text side goes into a numeric measure as 0/1 in sorted order.
            compared_as_number = _numeric_side(np.asarray(segment_target))
        self.segment_measures = {}
        for label, segment_mask in store.segment_masks.items():
            mask = np.asarray(segment_mask, dtype=bool)
            group_volume = int(np.count_nonzero(mask))
            group_volume_issue = NO_ISSUE if group_volume > self.group_threshold else LOW_VOLUME_GROUP
            applied = self.segment_measures.setdefault(label, [])
            if group_volume < self.group_threshold:
                # Too few rows to judge: the segment's features are left untested, not passed as clean.
                log.info(f"{leakage_issue_name}: segment {label} has {group_volume} rows, fewer than the "
                         f"{self.group_threshold} needed; its features are not tested.")
            for i, feature_name in enumerate(feature_names):
                measure, compared_first = choices[i]
                self.issue_measure_used = measure
                column = segment_data[mask, i]
                if compared_first:
                    compared = compared_as_number if measure is self.binary_cont_measure else segment_target
                    measure_name, value = _measured(measure, compared[mask], column)
                else:
                    if measure is self.binary_cont_measure:
                        column = _numeric_side(column)
                    measure_name, value = _measured(measure, column, segment_target[mask])
                if measure.__name__ not in applied:
                    applied.append(measure.__name__)
                aggregate = issue_aggregate.get(measure_name)
                if aggregate is None:
                    aggregate = IssueAggregate(name=leakage_issue_name, threshold=(0, self.issue_threshold),
                                               measure=measure)
                    issue_aggregate[measure_name] = aggregate
                    pipeline.add_aggregate_issue(aggregate)
                issue_name = leakage_issue_name if abs(value) > self.issue_threshold else NO_ISSUE
                if issue_name == leakage_issue_name and group_volume >= self.group_threshold:
                    issue = (ib.reset().add_issue_name(leakage_issue_name).add_feature_name(feature_name)
                             .add_segment(label).add_upper_threshold(self.issue_threshold)
                             .add_measure(measure, value).build())
                    aggregate.add_issue_found(issue)
                    pipeline.add_issue(issue)
                elif group_volume >= self.group_threshold:
                    aggregate.add_issue_tested()
                leakage_data.append(LeakageIssueParams(label, feature_name, value, issue_name, group_volume,
                                                       group_volume_issue))
        leakage_issues = [row for row in leakage_data if row.issue_name == leakage_issue_name]
        setattr(store, self.get_issue_name() + "_data", leakage_data)
        setattr(store, self.get_issue_name() + "_issues", leakage_issues)
        summary = store.get("issues_summary", None)
        if summary is None:
            store.issues_summary = leakage_issues
        else:
            summary.extend(leakage_issues)
            store.issues_summary = summary


class _ComparedVariableStep(AbstractCustomMetricLeakageStep):
    """A leakage step that states its names, the kind of dataset it reads and which variable of the
    analysed part (the target or the protected attribute) the features are compared with."""

    STEP_NAME = ""
    STEP_TAG = ""
    ISSUE_NAME = ""
    DATASET_TYPE: type = AbstractDataset
    COMPARED = ""

    def get_step_name(self) -> str:
        return self.STEP_NAME

    def get_step_tag(self) -> str:
        return self.STEP_TAG

    def verify_dataset(self, pipeline) -> bool:
        return isinstance(pipeline.store.dataset, self.DATASET_TYPE)

    def get_issue_name(self) -> str:
        return self.ISSUE_NAME

    def get_data(self, adataset: AbstractDataset) -> Tuple[np.ndarray, np.ndarray]:
        part = self.analysed_part(adataset)
        compared = getattr(adataset, f"{self.COMPARED}_{part}")
        # Dates are associated with the compared variable by their nanoseconds.
        return measured_frame(getattr(adataset, "features_" + part)).to_numpy(), compared.to_numpy()


class TargetCustomMetricLeakageStep(_ComparedVariableStep):
    """Assess whether the features used by the model are highly correlated with the target."""

    STEP_NAME = "TargetLeakageStep"
    STEP_TAG = "Identify Data Leakage - Target leakage"
    ISSUE_NAME = "target_leakage"
    COMPARED = "target"

    def is_target_binary(self, dataset: AbstractDataset) -> bool:
        return bool(dataset.target_categorical) and _is_two_valued(dataset.target)


class DemographicCustomMetricLeakageStep(_ComparedVariableStep):
    """Assess whether the features used by the model are highly correlated with the demographic
    (protected) feature."""

    STEP_NAME = "DemographicLeakageStep"
    STEP_TAG = "Identify Data Leakage - Demographic leakage"
    ISSUE_NAME = "demographic_leakage"
    DATASET_TYPE = BiasDataset
    COMPARED = "protected"

    def is_target_binary(self, dataset: AbstractDataset) -> bool:
        return _is_two_valued(getattr(dataset, "protected_" + self.analysed_part(dataset)))

    def compared_variable_categorical(self, dataset: AbstractDataset) -> bool:
        # A protected attribute names groups, whatever kind of target the dataset has.
        return True
