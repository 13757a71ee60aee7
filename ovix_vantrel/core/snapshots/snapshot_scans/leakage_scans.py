"""Target and demographic leakage: features so strongly associated with the target, or with the
protected attribute, that they stand in for it."""

from __future__ import annotations

from abc import abstractmethod
from dataclasses import asdict, dataclass
from typing import Any, Dict, List, Mapping, Sequence, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core.datasets.bias_dataset import BiasDataset
from ovix_vantrel.core.datasets.split_candidates import is_missing, sorted_categories
from ovix_vantrel.core.issues.issues import IssueAggregate, IssueBuilder
from ovix_vantrel.core.snapshots.snapshot_scans import _scan_steps as steps
from ovix_vantrel.core.datasets._backend_columns import backend_columns, training_pair
from ovix_vantrel.core.datasets.abstract_dataset import DatasetSegment
from ovix_vantrel.core._nearest_names import nearest_name
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import global_segment, is_not_computable
from ovix_vantrel.core.measures.measures import CORRELATION_MEASURES, Measure, MeasureCallback
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import DEFAULT_ISSUE_LIMIT, AbstractSnapshotScan
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = [
    "AbstractSnapshotLeakageScan",
    "DemographicLeakageScan",
    "TargetLeakageScan",
    "calculate_feature_protected_correlation_measures",
    "calculate_feature_target_correlation_measures",
    "correlation_measures_by_name",
    "refuse_negative_leakage_threshold",
    "MEASURE_REFUSALS",
]

CalculatedMeasures = Dict[str, Tuple[str, float]]
LeakageMeasures = Tuple[MeasureCallback, MeasureCallback, MeasureCallback, MeasureCallback]


def _split_measures(measures: Sequence[MeasureCallback]) -> LeakageMeasures:
    if len(measures) != 4:
        raise ValueError(f"Expected four correlation measures, got {len(measures)}.")
    return tuple(measures)  # type: ignore[return-value]


def _is_binary(dataset: Any, name: str) -> bool:
    # Missing values are no category of their own: the measures take the complete pairs only.
    return len([value for value in dataset.get_feature_categories(name=name) if not is_missing(value)]) == 2


def _binary_as_numbers(values: pd.Series) -> pd.Series:
    """A binary side of text (or other non-numeric) values as 0/1 in the order of its sorted values,
    so that a numeric association measure can take it; missing values stay missing."""
    if pd.api.types.is_numeric_dtype(values.dtype) or pd.api.types.is_bool_dtype(values.dtype):
        return values
    categories = sorted_categories(pd.unique(values))
    codes = {category: float(position) for position, category in enumerate(categories)}
    return values.map(codes).astype(np.float64)


def _apply(measure: MeasureCallback, categorical_side: pd.Series, other_side: pd.Series, binary: bool) -> Measure:
    if binary:
        categorical_side = _binary_as_numbers(categorical_side)
    return measure(categorical_side, other_side)


def calculate_feature_target_correlation_measures(
    snapshot: Any, measures: Sequence[MeasureCallback], *, is_target_binary: bool
) -> CalculatedMeasures:
    """For every feature, the association measure that fits its kind and the target's, on the
    training rows: feature name -> (measure name, value)."""
    cont_cont_measure, cat_cat_measure, cat_cont_measure, binary_cont_measure = _split_measures(measures)
    dataset = snapshot.dataset
    target_categorical = dataset.target_categorical
    categorical = set(dataset.categorical_features)
    result: CalculatedMeasures = {}
    for feature_name in dataset.feature_names:
        feature, target = training_pair(dataset, feature_name, dataset.target_name, lambda: dataset.target_training)
        if feature_name in categorical:
            feature_binary = _is_binary(dataset, feature_name)
            if target_categorical:
                measure, binary = cat_cat_measure, False
            elif feature_binary:
                measure, binary = binary_cont_measure, True
            else:
                measure, binary = cat_cont_measure, False
            outcome = _apply(measure, feature, target, binary)
        else:
            if target_categorical and is_target_binary:
                measure, binary = binary_cont_measure, True
            elif target_categorical:
                measure, binary = cat_cont_measure, False
            else:
                measure, binary = cont_cont_measure, False
            outcome = _apply(measure, target, feature, binary)
        result[feature_name] = (outcome[0], outcome[1])
    return result


def calculate_feature_protected_correlation_measures(snapshot: Any, measures: Sequence[MeasureCallback]) -> CalculatedMeasures:
    """For every feature, the association measure between it and the protected attribute, on the
    training rows: feature name -> (measure name, value)."""
    _, cat_cat_measure, cat_cont_measure, binary_cont_measure = _split_measures(measures)
    dataset = snapshot.dataset
    if not isinstance(dataset, BiasDataset):
        raise TypeError("The snapshot dataset has no demographic data.")
    # The protected attribute is not among the features, so its categories come from its own values
    # (read through the back end, so a Spark dataset chooses the measure a pandas one does).
    protected_column = backend_columns(dataset, (dataset.protected_name,), DatasetSegment.TRAINING)
    protected_values = dataset.protected_training if protected_column is None else protected_column.iloc[:, 0]
    protected_binary = len(sorted_categories(pd.unique(protected_values))) == 2
    categorical = set(dataset.categorical_features)
    result: CalculatedMeasures = {}
    for feature_name in dataset.feature_names:
        if dataset.is_categorical_feature(feature_name):
            measure, binary = cat_cat_measure, False
        elif protected_binary:
            measure, binary = binary_cont_measure, True
        else:
            measure, binary = cat_cont_measure, False
        feature, protected = training_pair(
            dataset, feature_name, dataset.protected_name, lambda: dataset.protected_training
        )
        if feature_name in categorical:
            outcome = _apply(measure, feature, protected, binary)
        else:
            outcome = _apply(measure, protected, feature, binary)
        result[feature_name] = (outcome[0], outcome[1])
    return result


@dataclass(frozen=True)
class AssociationMeasureNames:
    """The association measure, by name, for each pair of column kinds: the defaults every leakage and
    bias-source operation takes them with."""

    continuous_continuous_measure: str = "pearsons"
    categorical_categorical_measure: str = "cramersv"
    categorical_continuous_measure: str = "rankbiserial"
    binary_continuous_measure: str = "pointbiserial"


MEASURE_REFUSALS = (
    ("continuous_continuous_measure", "Unable to find continuous/continuous correlation measure "),
    ("categorical_categorical_measure", "Unable to find categorical/categorical correlation measure "),
    ("categorical_continuous_measure", "Unable to find categorical/continuous correlation measure "),
    ("binary_continuous_measure", "Unable to find binary/continuous correlation measure "),
)


def correlation_measures_by_name(refusals: Sequence[Tuple[str, str]], *names: str) -> LeakageMeasures:
    """The registered correlation measures of the given names, one per (parameter, refusal text) of
    ``refusals`` and in that order; an unknown name is refused with its parameter's text."""
    registered = [measure.__name__ for measure in CORRELATION_MEASURES]
    chosen: List[MeasureCallback] = []
    for (parameter, refusal), name in zip(refusals, names, strict=True):
        if name not in registered:
            nearest = nearest_name(str(name), registered)
            suggestion = f' (did you mean "{nearest}"?)' if nearest else ""
            raise ValueError(
                f'{refusal}"{name}"{suggestion}; {parameter} is one of: {", ".join(registered)}.'
            )
        chosen.append(CORRELATION_MEASURES[registered.index(name)])
    return tuple(chosen)  # type: ignore[return-value]


def refuse_negative_leakage_threshold(leakage_threshold: Any) -> None:
    # A threshold that is no number is refused, naming it, by the rules every operation keeps.
    if isinstance(leakage_threshold, (int, float)) and leakage_threshold < 0:
        raise ValueError(f"The leakage threshold cannot be negative: {leakage_threshold}.")


class AbstractSnapshotLeakageScan(AbstractSnapshotScan):
    """Tests per-feature association values against the leakage threshold."""

    SCAN_TYPE = SnapshotScanType.LEAKAGE_SOURCES
    PARAMETERS = {"leakage_thresholds": 0.9, **asdict(AssociationMeasureNames())}

    @classmethod
    def check_arguments(cls, **arguments: Any) -> None:
        # A negative threshold would make every feature an issue whose threshold is upside down.
        refuse_negative_leakage_threshold(arguments.get("leakage_threshold"))
        # A dataset the scan cannot read, and a measure name nothing bears, are refused before the
        # scan is recorded.
        cls.check_dataset(arguments["snapshot"].dataset)
        cls.validate_correlation_measures(**{name: arguments[name] for name in asdict(AssociationMeasureNames())})

    @classmethod
    def execute(
        cls,
        *,
        snapshot: Any,
        leakage_threshold: float = 0.9,
        continuous_continuous_measure: str = AssociationMeasureNames.continuous_continuous_measure,
        categorical_categorical_measure: str = AssociationMeasureNames.categorical_categorical_measure,
        categorical_continuous_measure: str = AssociationMeasureNames.categorical_continuous_measure,
        binary_continuous_measure: str = AssociationMeasureNames.binary_continuous_measure,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs: Any,
    ) -> ScanResult:
        refuse_negative_leakage_threshold(leakage_threshold)
        cls.log.info("Starting scan execution.")
        cls.check_dataset(snapshot.dataset)
        operations = cls.validate_correlation_measures(
            continuous_continuous_measure=continuous_continuous_measure,
            categorical_categorical_measure=categorical_categorical_measure,
            categorical_continuous_measure=categorical_continuous_measure,
            binary_continuous_measure=binary_continuous_measure,
        )
        calculated = cls.measure_features(snapshot, operations)
        cls.log.info("Completed scan execution.")
        result = cls.test_correlation_measures(
            calculated_measures=calculated,
            measures=_measure_map(operations),
            leakage_threshold=leakage_threshold,
            issue_storage_limit=issue_storage_limit,
        )
        return steps.as_whole_dataset(result, snapshot.dataset)

    @classmethod
    def check_dataset(cls, dataset: Any) -> None:
        """Refuse a dataset the scan cannot read; every dataset suits the base."""

    @classmethod
    def measure_features(cls, snapshot: Any, operations: LeakageMeasures) -> CalculatedMeasures:
        """Feature name -> (measure name, value) of the scan's association measures."""
        raise NotImplementedError

    @classmethod
    def validate_correlation_measures(
        cls,
        continuous_continuous_measure: str = AssociationMeasureNames.continuous_continuous_measure,
        categorical_categorical_measure: str = AssociationMeasureNames.categorical_categorical_measure,
        categorical_continuous_measure: str = AssociationMeasureNames.categorical_continuous_measure,
        binary_continuous_measure: str = AssociationMeasureNames.binary_continuous_measure,
    ) -> LeakageMeasures:
        return correlation_measures_by_name(
            MEASURE_REFUSALS, continuous_continuous_measure, categorical_categorical_measure,
            categorical_continuous_measure, binary_continuous_measure,
        )

    @classmethod
    @abstractmethod
    def get_issue_name(cls) -> str:
        """The first part of the name of every issue the scan raises."""

    @classmethod
    def test_correlation_measures(
        cls,
        calculated_measures: Mapping[str, Tuple[str, float]],
        measures: Mapping[str, MeasureCallback],
        leakage_threshold: float = 0.9,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        segment = global_segment(set(), 0)
        issue_builder = IssueBuilder()
        aggregates: Dict[str, IssueAggregate] = {}
        issues = []
        issue_name = cls.get_issue_name() + "_issue"
        for feature, (measure_name, value) in calculated_measures.items():
            aggregate = aggregates.get(measure_name)
            if aggregate is None:
                aggregate = IssueAggregate(name=issue_name, threshold=(0, leakage_threshold), measure=measures[measure_name])
                aggregates[measure_name] = aggregate
            # A value that cannot be computed (NaN or none) is tested, never an issue.
            if not is_not_computable(value) and abs(value) > leakage_threshold:
                issue = (
                    issue_builder.reset()
                    .add_issue_name(issue_name)
                    .add_feature_name(feature)
                    .add_segment("all")
                    .add_upper_threshold(leakage_threshold)
                    .add_measure(measures[measure_name], value)
                    .build()
                )
                aggregate.add_issue_found(issue)
                issues.append(issue)
            else:
                aggregate.add_issue_tested()
        return ScanResult(
            segments=[segment],
            issues=issues[:issue_storage_limit],
            aggregate_issues=list(aggregates.values()),
            metrics={},
        )


def _measure_map(operations: LeakageMeasures) -> Dict[str, MeasureCallback]:
    measure_map: Dict[str, MeasureCallback] = {}
    for operation in operations:
        measure_map.setdefault(operation.__name__, operation)
    return measure_map


class TargetLeakageScan(AbstractSnapshotLeakageScan):
    SCAN_NAME = "scan_target_leakage"
    DESCRIPTION = (
        "Scan for target leakage issues. This scans for leakage issue i.e. where a feature is highly "
        "correlated to the target in the dataset."
    )

    @classmethod
    def measure_features(cls, snapshot: Any, operations: LeakageMeasures) -> CalculatedMeasures:
        dataset = snapshot.dataset
        is_target_binary = _is_binary(dataset, dataset.target_name)
        cls.log.info("Calculating feature/target correlations metrics for dataset.")
        calculated = calculate_feature_target_correlation_measures(
            snapshot=snapshot, measures=operations, is_target_binary=is_target_binary
        )
        cls.log.info(f"Calculated feature/target correlations metrics for dataset {calculated}")
        return calculated

    @classmethod
    def get_issue_name(cls) -> str:
        return "target_leakage"


class DemographicLeakageScan(AbstractSnapshotLeakageScan):
    SCAN_NAME = "scan_demographic_leakage"
    DESCRIPTION = (
        "Scan for demographic leakage issues. This scans for leakage issue i.e. where a feature is highly "
        "correlated to the protected features in the dataset."
    )

    MEASURES_PROTECTED = True

    @classmethod
    def check_dataset(cls, dataset: Any) -> None:
        # The protected attribute exists only on a dataset that carries one.
        if not isinstance(dataset, BiasDataset):
            raise TypeError("No demographic data present in snapshot dataset.")

    @classmethod
    def measure_features(cls, snapshot: Any, operations: LeakageMeasures) -> CalculatedMeasures:
        cls.log.info("Calculating feature/protected feature correlations metricsfor dataset.")
        calculated = calculate_feature_protected_correlation_measures(snapshot=snapshot, measures=operations)
        cls.log.info(f"Calculated feature/protected feature correlations metricsfor dataset {calculated}.")
        return calculated

    @classmethod
    def get_issue_name(cls) -> str:
        return "demographic_leakage"
