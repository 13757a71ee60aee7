"""Define the Ovix Snapshot class"""

from __future__ import annotations

import dataclasses
import functools
import inspect
import textwrap
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Mapping, Optional, ParamSpec, Sequence, Tuple, TypeVar, Unpack

import numpy as np
import pandas as pd

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.calculation_handlers import get_calculation_handler
from ovix_vantrel.core.config import use_config_for_missing_args
from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.db.events import Events, handle_event
from ovix_vantrel.core.db.handlers import remove_stored_snapshot, snapshot_creation
from ovix_vantrel.core.issues import DEFAULT_ISSUE_LIMIT, IssueAggregate
from ovix_vantrel.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY, accuracy
from ovix_vantrel.core.measures.drift_measures import CONCEPT_DRIFT_MEASURES, DRIFT_MEASURES
from ovix_vantrel.core.metrics.bias import BIAS_METRICS_REGISTRY, equal_opportunity
from ovix_vantrel.core.models.model import BaseModel, fit_unfitted
from ovix_vantrel.core.pipelines._data_issue_options import SearchOptions
from ovix_vantrel.core.scans import Scan
from ovix_vantrel.core.snapshots import SnapshotStage, SnapshotStatus
from ovix_vantrel.core.snapshots._parameter_docs import document_parameters
from ovix_vantrel.core.snapshots.types import SnapshotScanType
from ovix_vantrel.core.snapshots import _common
from ovix_vantrel.core.snapshots._common import *  # noqa: F403 (the result types, re-exported)
from ovix_vantrel.core.snapshots._common import new_snapshot, pipeline_results, same_snapshot
from ovix_vantrel.core.snapshots._parameter_groups import (
    ConceptDriftTest,
    DriftTest,
    GapTest,
    MetricTest,
    SegmentSearch,
    Thresholds,
)
from ovix_vantrel.core.snapshots.snapshot_scans._tested_values import (
    ConceptDriftTreeOptions,
    DriftBinning,
    DriftTreeOptions,
    NoPassedKeywords,
    passed_keywords,
)
from ovix_vantrel.core.snapshots.snapshot_scans._left_out_columns import (
    refuse_columns_the_comparison_lacks,
    refuse_numbers_turned_text,
)
from ovix_vantrel.core.snapshots.snapshot_scans._model_refusals import (
    refuse_empty_selection,
    refuse_regressor,
    refuse_unmatched_bias_values,
    refuse_infinite_model_input,
    refuse_unmatched_outcome_labels,
    refuse_without_validation_rows,
)
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import (
    ANY_COLUMN,
    FEATURES_ONLY,
    NOT_GIVEN,
    refuse_columns_of_lists,
    refuse_snapshot_without_data,
    refuse_unknown_names,
    refuse_unusable_arguments,
    with_nearest,
    refuse_unknown_columns,
)
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import (
    recorded_scan,
    refuse_untaken_keywords,
    snapshot_columns,
)
from ovix_vantrel.core.snapshots.snapshot_scans.leakage_scans import (
    MEASURE_REFUSALS,
    AssociationMeasureNames,
    correlation_measures_by_name,
    refuse_negative_leakage_threshold,
)
from ovix_vantrel.core.snapshots._pipeline_scans import (
    ResultsPipeline,
    default_segment_size,
    finish_scan,
    refuse_backend,
    refuse_missing_bias_params,
    refuse_non_bias_dataset,
    refuse_unless_numeric_and_complete,
    refuse_unless_pandas_bias_dataset,
)
from ovix_vantrel.core.snapshots.snapshot_scans import (
    AccuracyMetricScan,
    BiasMetricScan,
    CategoricalDataMetricsScan,
    ConceptDriftMetricScan,
    DatasetDuplicateRowScan,
    DemographicLeakageScan,
    DistributionChangeMetricScan,
    DriftMetricScan,
    MissingDataScan,
    MissingUnknownFeatureCategoryScan,
    MixedDatatypesMetricScan,
    OutlierScan,
    SparsityScan,
    TargetDriftMetricScan,
    TargetLeakageScan,
)
from ovix_vantrel.core.snapshots.snapshot_scans.drift_metrics_scan import DRIFT_THRESHOLDS
from ovix_vantrel.core.store import Store

# The stored records load with the first call that reads one.
if TYPE_CHECKING:
    from ovix_vantrel.core.db.models import Snapshot as SnapshotRecord
    from ovix_vantrel.core.projects import Project

__all__ = ["Snapshot", "SnapshotManager", *_common.__all__]

# Permutation importance: repeats per feature and seed, so two snapshots of one model and data agree.
_IMPORTANCE_REPEATS = 30
_IMPORTANCE_SEED = 0
_MOST_SIGNIFICANT = 20


# The fields a stored snapshot keeps, under the same names in its record and its JSON form.
_STORED_FIELDS = ("id", "name", "stage", "status", "significant_features", "pipeline_id", "run_id")


def _feature_list(text: Optional[str]) -> List[str]:
    return (text or "").split(",")


# An operation declared for `_runs` keeps its parameters for editors and type checkers too.
_Declared = ParamSpec("_Declared")


def _tested_names_doc(scan_class: Any, interval_of: Optional[Callable[[str, Any], Any]] = None,
                      operation: Any = None) -> str:
    """What ``help()`` shows of an operation that tests intervals: its known names, each with its default
    interval (as ``interval_of`` makes it from the name and the scan's own, where the operation applies
    another), and the sides tested by default."""
    parameters = scan_class.get_scan_parameters()
    intervals = parameters.get("thresholds")
    if not isinstance(intervals, Mapping):
        return ""
    if interval_of is not None:
        intervals = {name: interval_of(name, interval) for name, interval in intervals.items()}
    listed = ", ".join(f"{name} {tuple(interval)}" for name, interval in intervals.items())
    sides = (parameters.get("ignore_lower_threshold"), parameters.get("ignore_upper_threshold"))
    if operation is not None:
        # The sides the operation itself defaults, which are the ones a call without them tests.
        signature = inspect.signature(operation).parameters
        sides = tuple(signature[name].default if name in signature else side
                      for name, side in zip(("ignore_lower_threshold", "ignore_upper_threshold"), sides))
    text = (
        "``thresholds`` maps a tested name to its (lower, upper) interval; each bound is a finite number or "
        f"None (no bound) and the lower is not above the upper. The tested names, with their default intervals: "
        f"{listed}. By default ignore_lower_threshold={sides[0]!r} and ignore_upper_threshold={sides[1]!r}"
        + (" (None: each measure tests the side on which it shows drift)." if None in sides else ".")
    )
    return "\n\n" + textwrap.indent(textwrap.fill(text, width=100), "        ")


_Documented = TypeVar("_Documented", bound=Callable[..., Any])


def _documented(
    scan_class: Any, interval_of: Optional[Callable[[str, Any], Any]] = None
) -> Callable[[_Documented], _Documented]:
    """The operation with the names and default intervals of ``scan_class`` added to its docstring."""

    def document(operation: _Documented) -> _Documented:
        operation.__doc__ = (operation.__doc__ or "") + _tested_names_doc(scan_class, interval_of, operation)
        return operation

    return document


# The drift segment searches test every measure against one interval; a p-value, which shows drift by
# being small, keeps its scan's own.
_DRIFT_SEARCH_INTERVAL = (0.0, 0.2)


_SEARCH_NOISE_DOC = """

        A segment is reported only where its value passes its bound, the noise level of random splits of
        the segment's own rows at its two sizes (the value they pass in 5% of 400 splits, ``noise_level``),
        and that noise at the search's level over every segment it weighed (``family_level``: for the root
        of a tree, all its rows, the value random splits pass in 2.5% / trees of them; for a segment below,
        in 2.5% / weighed, weighed being, at each node of each tree, the two sides of each column it tried
        to split on; for a Jensen-Shannon or earth mover's distance more than 1.5 times past it,
        estimated from the tail of 2,000 splits instead of drawn in full): on data that did not change, a search reports a segment on about 5% of
        random splits at most, however many it tried. A p-value (kolmogorov_smirnov) passes its bound at
        the same share (``family_level``); it is taken on numeric columns only, as in the plain scans: a
        categorical column, numbers declared categorical included, is searched by its categories' shares.
        """


def _searched_beyond_noise(operation: _Documented) -> _Documented:
    """The segment search with what its verdicts pass added to its docstring."""
    operation.__doc__ = (operation.__doc__ or "") + _SEARCH_NOISE_DOC
    return operation


def _drift_search_interval(name: str, own: Any) -> Any:
    return own if name in DRIFT_THRESHOLDS.low_value_drift else _DRIFT_SEARCH_INTERVAL


def _runs(
    scan_class: Any, *, passes_extras: bool = False
) -> Callable[[Callable[_Declared, Any]], Callable[_Declared, ScanResult]]:
    """The decorated signature declares an operation that runs ``scan_class`` on its snapshot with
    every argument the signature names, as given or defaulted. Extra keyword arguments go on to
    the scan (its measures) only where ``passes_extras``, which refuses those nothing in it takes;
    elsewhere nothing takes them, and they are refused."""

    def declare(declaration: Callable[_Declared, Any]) -> Callable[_Declared, ScanResult]:
        signature = inspect.signature(declaration)
        extras_name = next(
            (name for name, parameter in signature.parameters.items() if parameter.kind is inspect.Parameter.VAR_KEYWORD),
            None,
        )

        @functools.wraps(declaration)
        def operation(*args: _Declared.args, **kwargs: _Declared.kwargs) -> ScanResult:
            bound = signature.bind(*args, **kwargs)
            bound.apply_defaults()
            arguments = dict(bound.arguments)
            snapshot = arguments.pop("self")
            extras = arguments.pop(extras_name, {}) if extras_name else {}
            if extras and not passes_extras:
                refuse_untaken_keywords(declaration.__name__, extras, declaration, ())
            arguments.update(extras)
            return scan_class.scan(snapshot=snapshot, **arguments)

        return _documented(scan_class)(operation)

    return declare


def _run_pipeline_scan(
    snapshot: "Snapshot",
    build: Callable[[], Any],
    operation_name: Optional[str] = None,
    scan_type: SnapshotScanType = SnapshotScanType.DATA_ISSUES,
) -> ScanResult:
    """Record a scan around one pipeline: built and run after the scan started, finished with the pipeline.

    A scan that fails after it started is recorded as failed, never left started.
    """
    with recorded_scan(snapshot, scan_type) as scan_record:
        pipeline = build()
        pipeline.run()
        finished = (snapshot, scan_record, [pipeline]) + ((operation_name,) if operation_name else ())
        handle_event(Events.SCAN_FINISHED, *finished)
    return pipeline_results(pipeline)


def _refuse_unusable(
    snapshot: "Snapshot", tested: Optional[Sequence[Callable[..., Any]]], *, features_read: str = ANY_COLUMN,
    protected: bool = False, **arguments: Any,
) -> None:
    """The operation's arguments, refused by the rules every scan keeps, before its scan is recorded;
    ``tested`` are the metrics or measures its ``thresholds`` may name."""
    names = [member.__name__ for member in tested] if tested is not None else None
    refuse_unusable_arguments(arguments, tested_names=names, columns=snapshot_columns(snapshot), snapshot=snapshot,
                              features_read=features_read, protected=protected)


def _refuse_untaken_data_issue_options(
    snapshot: "Snapshot", solo: Mapping[str, Any], compared: Mapping[str, Any]
) -> None:
    """The data-issues scan checks one dataset alone, or a dataset against its comparison: an option of the
    other check would change nothing, and is refused by name."""
    if snapshot.dataset is None:
        return
    if snapshot.comparison_dataset is not None:
        untaken, needs = solo, "a snapshot without a comparison dataset"
    else:
        untaken, needs = compared, "a snapshot with a comparison dataset"
    given = [name for name, value in untaken.items() if value is not None]
    if given:
        raise ValueError(f"scan_data_issues takes {', '.join(given)} only on {needs}.")


def _refuse_without_predictions(snapshot: "Snapshot", kind: str) -> None:
    if snapshot.model is None and snapshot.dataset is not None and not snapshot.dataset.has_predictions:
        raise ValueError(
            f"Unable to scan for {kind} issues on this snapshot as it has no model and the dataset has no predictions."
        )


def _refuse_unwrapped_model(model: Any) -> None:
    """A bare estimator would fail much later, deep inside a scan: refuse it while the cause is plain."""
    if model is not None and not isinstance(model, BaseModel):
        raise TypeError(
            f"The snapshot's model is a {type(model).__name__}, not a model wrapper: wrap it in "
            "ovix_vantrel.core.models.Model, as Model(model_fitted=estimator) for a fitted estimator or "
            "Model(model_architecture=estimator) for one the snapshot may fit."
        )


def _refuse_unbuilt_dataset(dataset: Any, argument: str) -> None:
    """A frame or a builder given as a dataset would fail deep in storing the snapshot, on an attribute
    only a built dataset has: refuse it while the cause is plain, saying how to build one."""
    if dataset is None or isinstance(dataset, AbstractDataset) or hasattr(dataset, "overall_checksum"):
        return
    kind = type(dataset).__name__
    if callable(getattr(dataset, "build", None)):
        raise TypeError(
            f"{argument} is a {kind} that has not been built: pass what its build() returns, for example "
            f"{kind}.from_dataframe(frame, target_feature=\"label\").build()."
        )
    raise TypeError(
        f"{argument} must be a built dataset, not a {kind}: build one from the frame with a dataset builder, for "
        "example SimpleDatasetBuilder.datasets(training_features=frame, label=\"label\") (BiasDatasetBuilder for "
        "the bias tests, SimpleSparkDatasetBuilder for a Spark frame)."
    )


@document_parameters
@dataclass
class Snapshot:
    id: Optional[str]
    name: str
    dataset: AbstractDataset
    model: Optional[BaseModel]
    project: "Project"
    comparison_dataset: AbstractDataset
    bias_params: Optional[BiasParams] = None
    stage: SnapshotStage = SnapshotStage.PRE_PRODUCTION
    status: SnapshotStatus = SnapshotStatus.INITIAL
    store: Store = field(default_factory=Store)
    significant_features: List[str] = field(default_factory=list)
    generate_data_profiles: bool = False
    enable_significance_calculation: bool = False
    pipeline_id: Optional[str] = None
    run_id: Optional[str] = None

    def __post_init__(self) -> None:
        """Update and store *new* snapshots to the database"""
        if self.id is not None:
            return
        _refuse_unbuilt_dataset(self.dataset, "dataset")
        _refuse_unbuilt_dataset(self.comparison_dataset, "comparison_dataset")
        _refuse_unwrapped_model(self.model)
        if self.enable_significance_calculation:
            self.calculate_significant_features()
        try:
            with snapshot_creation(self):
                handle_event(Events.SNAPSHOT_CREATED, self)
        except BaseException:
            # The constructor raises, so no caller will ever hold this snapshot: a record
            # stored by an earlier handler would be a snapshot nobody can reach or scan.
            if self.id is not None:
                remove_stored_snapshot(self.id)
                self.id = None
            raise

    def __eq__(self, other: object) -> bool:
        """Snapshots are the same if they have a non-none matching ID"""
        return same_snapshot(self, other, Snapshot)

    def __hash__(self) -> int:
        return hash(self.id)

    @classmethod
    def from_record(cls, record: SnapshotRecord, project: "Project") -> "Snapshot":
        """Create a snapshot from a db record"""
        return cls._stored(project, {name: getattr(record, name) for name in _STORED_FIELDS})

    @classmethod
    def from_json(cls, record_json: Dict[str, Any], project: "Project") -> "Snapshot":
        """Create a snapshot from json"""
        return cls._stored(project, {name: record_json[name] for name in _STORED_FIELDS})

    @classmethod
    def _stored(cls, project: "Project", fields: Dict[str, Any]) -> "Snapshot":
        # A stored snapshot comes back without its datasets, model and bias parameters.
        significant_features = _feature_list(fields.pop("significant_features"))
        snapshot = cls(
            dataset=None, model=None, comparison_dataset=None, bias_params=None, project=project,
            significant_features=significant_features, **fields,
        )
        snapshot.read_back_without_data = True
        return snapshot

    # ------------------------------------------------------------ significant features

    def calculate_significant_features(self) -> None:
        """Rank the features by permutation importance of the model on the validation split
        and keep the names of the most important, most important first."""
        from sklearn.inspection import permutation_importance

        dataset = self.dataset
        if dataset.data_backend is not DataBackend.PANDAS:
            return
        if self.model is None:
            return
        if not self.model.model_fitted:
            fit_unfitted(self.model, dataset.features_training, dataset.target_training,
                         fitted_by="the snapshot's significance calculation")
        importances = permutation_importance(
            self.model,
            dataset.features_validation,
            dataset.target_validation,
            n_repeats=_IMPORTANCE_REPEATS,
            random_state=_IMPORTANCE_SEED,
        )
        names = list(dataset.feature_names)
        for index in np.argsort(importances.importances_mean)[::-1]:
            self.significant_features.append(names[index])
        if len(self.significant_features) > _MOST_SIGNIFICANT:
            self.significant_features = self.significant_features[:_MOST_SIGNIFICANT]

    # ------------------------------------------------------------ model and metric scans

    @use_config_for_missing_args
    @_runs(AccuracyMetricScan)
    def scan_accuracy_metrics(
        self,
        thresholds: Thresholds = MetricTest.thresholds,
        ignore_lower_threshold: bool = MetricTest.ignore_lower_threshold,
        ignore_upper_threshold: bool = MetricTest.ignore_upper_threshold,
        metric_filter: Optional[List[str]] = MetricTest.metric_filter,
        positive_outcome_label: Any = None, negative_outcome_label: Any = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs: Unpack[NoPassedKeywords],
    ) -> ScanResult:
        """Test the registered accuracy metrics of the model once over the whole dataset."""

    @use_config_for_missing_args
    @_runs(BiasMetricScan)
    def scan_bias_metrics(
        self,
        thresholds: Thresholds = GapTest.thresholds,
        ignore_lower_threshold: bool = GapTest.ignore_lower_threshold,
        ignore_upper_threshold: bool = GapTest.ignore_upper_threshold,
        metric_filter: Optional[List[str]] = GapTest.metric_filter,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Test the registered bias metrics between the protected groups once over the whole dataset."""

    # ------------------------------------------------------------ drift scans

    @use_config_for_missing_args
    @_runs(DriftMetricScan, passes_extras=True)
    def scan_drift_metrics(
        self,
        thresholds: Thresholds = DriftTest.thresholds,
        drift_measures: Optional[List[str]] = DriftTest.drift_measures,
        ignore_lower_threshold: Optional[bool] = DriftTest.ignore_lower_threshold,
        ignore_upper_threshold: Optional[bool] = DriftTest.ignore_upper_threshold,
        features: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs: Unpack[DriftBinning],
    ) -> ScanResult:
        """Measure the drift of each feature between the dataset and the comparison dataset.

        A distance (psi, jensen_shannon) is drift only where it passes both its bound and its noise level:
        the value that random splits of the two datasets' pooled rows, at the same two sizes, pass in 5% of
        400 splits, drawn from the binned counts with a fixed seed (the same on Spark as on pandas). The bound
        is the least change that counts; on large data the noise level is far below it. Each issue row
        carries its noise level (``noise_level``); a p-value (kolmogorov_smirnov) is judged against its bound
        alone, which is its level, and carries none.
        """

    @use_config_for_missing_args
    @_runs(TargetDriftMetricScan, passes_extras=True)
    def scan_target_drift_metrics(
        self,
        thresholds: Thresholds = DriftTest.thresholds,
        drift_measures: Optional[List[str]] = DriftTest.drift_measures,
        ignore_lower_threshold: Optional[bool] = DriftTest.ignore_lower_threshold,
        ignore_upper_threshold: Optional[bool] = DriftTest.ignore_upper_threshold,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs: Unpack[DriftBinning],
    ) -> ScanResult:
        """Measure the drift of the target between the dataset and the comparison dataset.

        A distance (psi, jensen_shannon) is drift only where it passes both its bound and its noise level:
        the value that random splits of the two datasets' pooled rows, at the same two sizes, pass in 5% of
        400 splits, drawn from the binned counts with a fixed seed (the same on Spark as on pandas). Each issue
        row carries its noise level (``noise_level``); a p-value (kolmogorov_smirnov) is judged against its
        bound alone, which is its level, and carries none.
        """

    @use_config_for_missing_args
    @_runs(ConceptDriftMetricScan, passes_extras=True)
    def scan_concept_drift_metrics(
        self,
        thresholds: Thresholds = ConceptDriftTest.thresholds,
        concept_drift_measures: Optional[List[str]] = ConceptDriftTest.concept_drift_measures,
        ignore_lower_threshold: bool = ConceptDriftTest.ignore_lower_threshold,
        ignore_upper_threshold: bool = ConceptDriftTest.ignore_upper_threshold,
        number_of_bins: int = 10,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs: Unpack[NoPassedKeywords],
    ) -> ScanResult:
        """Measure per feature how the target's distribution given the binned feature changes.

        A value (the largest over the feature's classes) is concept drift only where it passes both its bound
        and its noise level: the value that random splits of the two datasets' pooled rows, at the same two
        sizes, pass in 5% of 400 splits, each split measured class by class as the data is, drawn from the
        counts of the (target, feature class) cells with a fixed seed. Each issue row carries its noise level
        (``noise_level``). Where the target is categorical with more than two classes, the earth mover's
        distance (a distance over ordered bins, which for classes would only follow their numbering) is not
        taken: it is counted neither tested nor found.
        """

    # ------------------------------------------------------------ root-cause (segment) scans

    # Every check that needs no data runs before the scan is recorded, so a refused call leaves no
    # record: the pipelines are built (which checks their datasets and ignore flags) before it starts.

    @use_config_for_missing_args
    @_documented(AccuracyMetricScan)
    def scan_accuracy_metrics_rca(
        self,
        thresholds: Thresholds = MetricTest.thresholds,
        ignore_lower_threshold: bool = MetricTest.ignore_lower_threshold,
        ignore_upper_threshold: bool = MetricTest.ignore_upper_threshold,
        metric_filter: Optional[List[str]] = MetricTest.metric_filter,
        minimum_segment_size: Optional[int] = SegmentSearch.minimum_segment_size,
        positive_outcome_class: Any = None, negative_outcome_class: Any = None,
        encoders: Optional[Mapping[str, Any]] = SegmentSearch.encoders,
        find_most_granular: bool = SegmentSearch.find_most_granular,
        rca_search_features: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Find the segments of the validation rows in which an accuracy metric of the model is below its threshold."""
        from ovix_vantrel.core.pipelines.identify_metric_issues_rca_pipeline import IdentifyAccuracyMetricIssuesRCA

        refuse_snapshot_without_data(self)
        _refuse_without_predictions(self, "accuracy")
        refuse_without_validation_rows(self.dataset, "scan_accuracy_metrics_rca")
        refuse_infinite_model_input(self, "scan_accuracy_metrics_rca")
        refuse_regressor(self, "accuracy")
        refuse_unmatched_outcome_labels(self.dataset, *AccuracyMetricScan.outcome_labels(
            self, positive_outcome_class, negative_outcome_class), ("positive_outcome_class", "negative_outcome_class"))
        refuse_empty_selection(ACCURACY_METRICS_REGISTRY, metric_filter, "accuracy")
        _refuse_unusable(self, ACCURACY_METRICS_REGISTRY, thresholds=thresholds, ignore_lower_threshold=ignore_lower_threshold, ignore_upper_threshold=ignore_upper_threshold,
                         find_most_granular=find_most_granular, minimum_segment_size=minimum_segment_size,
                         rca_search_features=rca_search_features, issue_storage_limit=issue_storage_limit,
                         positive_outcome_class=positive_outcome_class, negative_outcome_class=negative_outcome_class)
        return self._run_metric_rca(
            IdentifyAccuracyMetricIssuesRCA, "scan_accuracy_metrics_rca", SnapshotScanType.ACCURACY_METRICS_RCA,
            MetricTest(thresholds=thresholds, ignore_lower_threshold=ignore_lower_threshold,
                       ignore_upper_threshold=ignore_upper_threshold, metric_filter=metric_filter),
            SegmentSearch(minimum_segment_size, find_most_granular, encoders),
            issue_storage_limit,
            bias_params=AccuracyMetricScan.bias_parameters(self, positive_outcome_class, negative_outcome_class),
            split_on_features=rca_search_features,
        )

    @use_config_for_missing_args
    @_documented(BiasMetricScan)
    def scan_bias_metrics_rca(
        self,
        thresholds: Thresholds = GapTest.thresholds,
        ignore_lower_threshold: bool = GapTest.ignore_lower_threshold,
        ignore_upper_threshold: bool = GapTest.ignore_upper_threshold,
        metric_filter: Optional[List[str]] = GapTest.metric_filter,
        minimum_segment_size: Optional[int] = SegmentSearch.minimum_segment_size,
        encoders: Optional[Mapping[str, Any]] = SegmentSearch.encoders,
        find_most_granular: bool = SegmentSearch.find_most_granular,
        rca_search_features: Optional[List[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Find the segments of the validation rows in which the gap of a bias metric between the protected
        groups is above its threshold (0.2 unless `thresholds` names the metric)."""
        from ovix_vantrel.core.pipelines.identify_metric_issues_rca_pipeline import IdentifyBiasMetricIssuesRCA

        refuse_snapshot_without_data(self)
        refuse_non_bias_dataset(self.dataset, "scan_bias_metrics_rca")
        _refuse_without_predictions(self, "bias")
        refuse_without_validation_rows(self.dataset, "scan_bias_metrics_rca")
        refuse_infinite_model_input(self, "scan_bias_metrics_rca")
        computed = BiasMetricScan.metrics()
        refuse_empty_selection(computed, metric_filter, "bias")
        refuse_unmatched_bias_values(self.dataset, self.bias_params)
        _refuse_unusable(self, computed, thresholds=thresholds, ignore_lower_threshold=ignore_lower_threshold, ignore_upper_threshold=ignore_upper_threshold,
                         find_most_granular=find_most_granular, minimum_segment_size=minimum_segment_size,
                         rca_search_features=rca_search_features, issue_storage_limit=issue_storage_limit)
        return self._run_metric_rca(
            IdentifyBiasMetricIssuesRCA, "scan_bias_metrics_rca", SnapshotScanType.BIAS_METRICS_RCA,
            GapTest(thresholds=thresholds, ignore_lower_threshold=ignore_lower_threshold,
                    ignore_upper_threshold=ignore_upper_threshold,
                    metric_filter=metric_filter if metric_filter is not None else BiasMetricScan.tested_names()),
            SegmentSearch(minimum_segment_size, find_most_granular, encoders),
            issue_storage_limit, bias_params=self.bias_params, split_on_features=rca_search_features,
        )

    def _run_metric_rca(
        self, pipeline_class: Any, operation_name: str, scan_type: SnapshotScanType, test: MetricTest,
        search: SegmentSearch, issue_storage_limit: int, **arguments: Any
    ) -> ScanResult:
        pipeline = pipeline_class(
            model=self.model, dataset=self.dataset, metric_filter=test.metric_filter,
            **search.pipeline_arguments(test, issue_storage_limit), **arguments,
        )

        def fitted() -> Any:
            # A model given as an architecture is fitted on the training rows once the scan has started; a
            # fitted one is never fitted again.
            if self.model is not None and not self.model.isfitted and self.dataset.data_backend is DataBackend.PANDAS:
                fit_unfitted(self.model, self.dataset.features_training, self.dataset.target_training,
                             fitted_by=operation_name)
            return pipeline

        return _run_pipeline_scan(self, fitted, operation_name, scan_type)

    @use_config_for_missing_args
    @_documented(DriftMetricScan, _drift_search_interval)
    @_searched_beyond_noise
    def scan_drift_metrics_rca(
        self,
        thresholds: Thresholds = DriftTest.thresholds,
        drift_measures: Optional[List[str]] = DriftTest.drift_measures,
        ignore_lower_threshold: Optional[bool] = DriftTest.ignore_lower_threshold,
        ignore_upper_threshold: Optional[bool] = DriftTest.ignore_upper_threshold,
        features: Optional[List[str]] = None,
        minimum_segment_size: Optional[int] = SegmentSearch.minimum_segment_size,
        find_most_granular: bool = SegmentSearch.find_most_granular,
        encoders: Optional[Mapping[str, Any]] = SegmentSearch.encoders,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs: Unpack[DriftTreeOptions],
    ) -> ScanResult:
        """Find the segments in which a feature drifts between the dataset and the comparison dataset."""
        from ovix_vantrel.core.pipelines.identify_rca_drift_pipeline import IdentifyFeatureDriftIssuesRCA

        refuse_untaken_keywords("scan_drift_metrics_rca", kwargs, Snapshot.scan_drift_metrics_rca,
                                passed_keywords(DriftTreeOptions))
        _refuse_unusable(self, DRIFT_MEASURES, thresholds=thresholds, features=features,
                         ignore_lower_threshold=ignore_lower_threshold, ignore_upper_threshold=ignore_upper_threshold,
                         find_most_granular=find_most_granular, minimum_segment_size=minimum_segment_size, issue_storage_limit=issue_storage_limit,
                         features_read=FEATURES_ONLY, **kwargs)
        return self._run_drift_rca(
            IdentifyFeatureDriftIssuesRCA, "scan_drift_metrics_rca", SnapshotScanType.DRIFT_METRICS_RCA,
            DriftTest(thresholds=thresholds, drift_measures=drift_measures,
                      ignore_lower_threshold=ignore_lower_threshold, ignore_upper_threshold=ignore_upper_threshold),
            SegmentSearch(minimum_segment_size, find_most_granular, encoders),
            issue_storage_limit, features=self._rca_features(features), **kwargs,
        )

    @use_config_for_missing_args
    @_documented(TargetDriftMetricScan, _drift_search_interval)
    @_searched_beyond_noise
    def scan_target_drift_metrics_rca(
        self,
        thresholds: Thresholds = DriftTest.thresholds,
        drift_measures: Optional[List[str]] = DriftTest.drift_measures,
        ignore_lower_threshold: Optional[bool] = DriftTest.ignore_lower_threshold,
        ignore_upper_threshold: Optional[bool] = DriftTest.ignore_upper_threshold,
        minimum_segment_size: Optional[int] = SegmentSearch.minimum_segment_size,
        find_most_granular: bool = SegmentSearch.find_most_granular,
        encoders: Optional[Mapping[str, Any]] = SegmentSearch.encoders,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Find the segments in which the target drifts between the dataset and the comparison dataset."""
        from ovix_vantrel.core.pipelines.identify_rca_drift_pipeline import IdentifyTargetDriftIssuesRCA

        _refuse_unusable(self, DRIFT_MEASURES, thresholds=thresholds, ignore_lower_threshold=ignore_lower_threshold, ignore_upper_threshold=ignore_upper_threshold,
                         find_most_granular=find_most_granular, minimum_segment_size=minimum_segment_size,
                         issue_storage_limit=issue_storage_limit)
        return self._run_drift_rca(
            IdentifyTargetDriftIssuesRCA, "scan_target_drift_metrics_rca", SnapshotScanType.DRIFT_METRICS_RCA,
            DriftTest(thresholds=thresholds, drift_measures=drift_measures,
                      ignore_lower_threshold=ignore_lower_threshold, ignore_upper_threshold=ignore_upper_threshold),
            SegmentSearch(minimum_segment_size, find_most_granular, encoders),
            issue_storage_limit,
        )

    @use_config_for_missing_args
    @_documented(ConceptDriftMetricScan)
    @_searched_beyond_noise
    def scan_concept_drift_metrics_rca(
        self,
        thresholds: Thresholds = ConceptDriftTest.thresholds,
        concept_drift_measures: Optional[List[str]] = ConceptDriftTest.concept_drift_measures,
        ignore_lower_threshold: bool = ConceptDriftTest.ignore_lower_threshold,
        ignore_upper_threshold: bool = ConceptDriftTest.ignore_upper_threshold,
        features: Optional[List[str]] = None,
        minimum_segment_size: Optional[int] = SegmentSearch.minimum_segment_size,
        find_most_granular: bool = SegmentSearch.find_most_granular,
        encoders: Optional[Mapping[str, Any]] = SegmentSearch.encoders,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs: Unpack[ConceptDriftTreeOptions],
    ) -> ScanResult:
        """Find the segments in which the target's distribution given a feature changed between the dataset
        and the comparison dataset. As in the plain scan, a categorical target of more than two classes is
        searched by its classes' shares only: the earth mover's distance is not searched over it."""
        from ovix_vantrel.core.pipelines.identify_rca_concept_drift_pipeline import IdentifyConceptDriftIssuesRCA

        refuse_untaken_keywords("scan_concept_drift_metrics_rca", kwargs, Snapshot.scan_concept_drift_metrics_rca,
                                passed_keywords(ConceptDriftTreeOptions))
        _refuse_unusable(self, CONCEPT_DRIFT_MEASURES, thresholds=thresholds, features=features,
                         ignore_lower_threshold=ignore_lower_threshold, ignore_upper_threshold=ignore_upper_threshold,
                         find_most_granular=find_most_granular, minimum_segment_size=minimum_segment_size, issue_storage_limit=issue_storage_limit,
                         features_read=FEATURES_ONLY, **kwargs)
        two_datasets = "Unable to run RCA on concept drift scan on a snapshot that does not have two datasets"
        if self.dataset is None:
            raise ValueError(two_datasets)
        refuse_backend(self.dataset, "scan_concept_drift_metrics_rca")
        if self.comparison_dataset is None:
            raise ValueError(two_datasets)
        return self._run_drift_rca(
            IdentifyConceptDriftIssuesRCA, "scan_concept_drift_metrics_rca", SnapshotScanType.CONCEPT_DRIFT_METRICS_RCA,
            ConceptDriftTest(
                thresholds=thresholds, concept_drift_measures=concept_drift_measures,
                ignore_lower_threshold=ignore_lower_threshold, ignore_upper_threshold=ignore_upper_threshold,
            ),
            SegmentSearch(minimum_segment_size, find_most_granular, encoders),
            issue_storage_limit, features=self._rca_features(features), **kwargs,
        )

    def _run_drift_rca(
        self, pipeline_class: Any, operation_name: str, scan_type: SnapshotScanType, test: Any,
        search: SegmentSearch, issue_storage_limit: int, **arguments: Any
    ) -> ScanResult:
        refuse_columns_the_comparison_lacks(operation_name, self.dataset, self.comparison_dataset)
        refuse_numbers_turned_text(operation_name, self.dataset, self.comparison_dataset)
        # (0.0, 0.2) whatever the caller gives: only the lookup changes a measure's interval
        # (a p-value keeps its own).
        lower, upper = _DRIFT_SEARCH_INTERVAL
        pipeline = pipeline_class(
            base_dataset=self.dataset, comparison_dataset=self.comparison_dataset, threshold_lower=lower,
            threshold_upper=upper, drift_measures=test.chosen_measures(),
            **search.pipeline_arguments(test, issue_storage_limit), **arguments,
        )
        return _run_pipeline_scan(self, lambda: pipeline, operation_name, scan_type)

    def _rca_features(self, features: Optional[List[str]]) -> Optional[List[str]]:
        """The given features; else the significant ones when there are any; else None (all of them)."""
        if features is not None:
            return features
        significant = [name for name in self.significant_features if name]
        return significant or None

    # ------------------------------------------------------------ leakage scans

    @use_config_for_missing_args
    @_runs(TargetLeakageScan)
    def scan_target_leakage(
        self: "Snapshot",
        leakage_threshold: float = 0.9,
        continuous_continuous_measure: str = AssociationMeasureNames.continuous_continuous_measure,
        categorical_categorical_measure: str = AssociationMeasureNames.categorical_categorical_measure,
        categorical_continuous_measure: str = AssociationMeasureNames.categorical_continuous_measure,
        binary_continuous_measure: str = AssociationMeasureNames.binary_continuous_measure,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Features whose association with the target is above the threshold."""

    @use_config_for_missing_args
    @_runs(DemographicLeakageScan)
    def scan_demographic_leakage(
        self: "Snapshot",
        leakage_threshold: float = 0.9,
        continuous_continuous_measure: str = AssociationMeasureNames.continuous_continuous_measure,
        categorical_categorical_measure: str = AssociationMeasureNames.categorical_categorical_measure,
        categorical_continuous_measure: str = AssociationMeasureNames.categorical_continuous_measure,
        binary_continuous_measure: str = AssociationMeasureNames.binary_continuous_measure,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Features whose association with the protected attribute is above the threshold."""

    # ------------------------------------------------------------ bias-source and leakage pipelines

    @use_config_for_missing_args
    def scan_bias_sources(
        self,
        auto: bool = False,
        nr_groups: int = 20,
        minimum_segment_size: Optional[float] = None,
        continuous_continuous_measure: str = AssociationMeasureNames.continuous_continuous_measure,
        categorical_categorical_measure: str = AssociationMeasureNames.categorical_categorical_measure,
        categorical_continuous_measure: str = AssociationMeasureNames.categorical_continuous_measure,
        binary_continuous_measure: str = AssociationMeasureNames.binary_continuous_measure,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Segment the training rows (clusters, or decision trees when ``auto``), evaluate the model's
        bias on every segment and report the segments' protected-group issues."""
        from ovix_vantrel.core.pipelines import (
            DataPipeline,
            DebiasPipeline,
            IdentifyBiasSources,
            IdentifyBiasSourcesAuto,
        )
        from ovix_vantrel.core.pipelines.steps import DEFAULT_CLUSTERS

        refuse_snapshot_without_data(self)
        dataset = self.dataset
        refuse_unless_pandas_bias_dataset(dataset, "scan_bias_sources")
        refuse_without_validation_rows(dataset, "scan_bias_sources")
        if len(dataset.features_training) == 0:
            raise ValueError("The snapshot contains no training data to scan for bias sources.")
        cont_cont, cat_cat, cat_cont, binary_cont = correlation_measures_by_name(
            MEASURE_REFUSALS, continuous_continuous_measure, categorical_categorical_measure,
            categorical_continuous_measure, binary_continuous_measure)
        refuse_missing_bias_params(self.bias_params)
        # Segments are judged by the gap between the two groups in the positive outcome.
        refuse_unmatched_bias_values(dataset, self.bias_params)
        _refuse_unusable(self, None, nr_groups=nr_groups, minimum_segment_size=minimum_segment_size,
                         issue_storage_limit=issue_storage_limit, protected=True,
                         continuous_continuous_measure=continuous_continuous_measure,
                         categorical_categorical_measure=categorical_categorical_measure,
                         categorical_continuous_measure=categorical_continuous_measure,
                         binary_continuous_measure=binary_continuous_measure)
        training_rows = dataset.number_of_training_samples
        groups = nr_groups or DEFAULT_CLUSTERS
        if not auto and groups > training_rows:
            # k-means makes no more groups than it has rows to put in them.
            raise ValueError(f"scan_bias_sources clusters the training rows into nr_groups={groups} groups, and "
                             f"the dataset has {training_rows} training rows: give nr_groups at most "
                             f"{training_rows}, or auto=True to segment them by decision trees.")
        if minimum_segment_size is None:
            minimum_segment_size = default_segment_size(dataset)
        refuse_unless_numeric_and_complete([dataset], "scan_bias_sources")
        with recorded_scan(self, SnapshotScanType.BIAS_SOURCES) as scan_record:
            metrics = [accuracy, equal_opportunity]
            data_pipeline = DataPipeline(dataset=dataset, model=self.model, bias_params=self.bias_params,
                                         metrics=metrics, issue_storage_limit=issue_storage_limit)
            data_pipeline.run()
            common = dict(train_model_segment=False, fit_metrics=metrics, min_cluster_size=minimum_segment_size,
                          continuous_continuous_measure=cont_cont, categorical_continuous_measure=cat_cont,
                          categorical_categorical_measure=cat_cat, binary_continuous_measure=binary_cont,
                          issue_storage_limit=issue_storage_limit)
            if auto:
                identify: Any = IdentifyBiasSourcesAuto(**common)
            else:
                identify = IdentifyBiasSources(nr_groups=nr_groups, group_def=["unsupervised"], **common)
            debias = DebiasPipeline(data_pipeline=data_pipeline, metrics=metrics, identify_pipeline=identify,
                                    issue_storage_limit=issue_storage_limit)
            debias.run()
            finish_scan(self, scan_record, [data_pipeline, identify, debias], "scan_bias_sources")
        return pipeline_results(identify)

    @use_config_for_missing_args
    def scan_leakage(self, leakage_threshold: float = 0.9, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT) -> ScanResult:
        """Features whose correlation with the target or with the protected attribute is above the
        threshold, over all training rows."""
        from ovix_vantrel.core.pipelines import DataPipeline, DebiasPipeline, IdentifyLeakagePipeline

        refuse_snapshot_without_data(self)
        dataset = self.dataset
        refuse_unless_pandas_bias_dataset(dataset, "scan_leakage")
        refuse_without_validation_rows(dataset, "scan_leakage")
        refuse_negative_leakage_threshold(leakage_threshold)
        _refuse_unusable(self, None, leakage_threshold=leakage_threshold, issue_storage_limit=issue_storage_limit)
        refuse_missing_bias_params(self.bias_params)
        refuse_unless_numeric_and_complete([dataset], "scan_leakage")
        with recorded_scan(self, SnapshotScanType.LEAKAGE_SOURCES) as scan_record:
            metrics = [accuracy, equal_opportunity]
            data_pipeline = DataPipeline(dataset=dataset, model=self.model, bias_params=self.bias_params,
                                         metrics=metrics)
            data_pipeline.run()
            leakage = IdentifyLeakagePipeline(nr_groups=1, group_def=["unsupervised"],
                                              issue_threshold=leakage_threshold,
                                              issue_storage_limit=issue_storage_limit)
            debias = DebiasPipeline(data_pipeline=data_pipeline, metrics=metrics, steps=[leakage],
                                    issue_storage_limit=issue_storage_limit)
            debias.run()
            finish_scan(self, scan_record, [data_pipeline, leakage, debias], "scan_leakage")
        return pipeline_results(leakage)

    @use_config_for_missing_args
    def scan_target_leakage_comparison(
        self,
        leakage_threshold: float = 0.9,
        minimum_segment_size: Optional[float] = None,
        continuous_continuous_measure: str = AssociationMeasureNames.continuous_continuous_measure,
        categorical_categorical_measure: str = AssociationMeasureNames.categorical_categorical_measure,
        categorical_continuous_measure: str = AssociationMeasureNames.categorical_continuous_measure,
        binary_continuous_measure: str = AssociationMeasureNames.binary_continuous_measure,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Target leakage that the dataset shows and the comparison dataset does not: the dataset's
        leakage issues of every feature that does not leak in the comparison dataset."""
        from ovix_vantrel.core.pipelines import IdentifyTargetLeakagePipeline

        refuse_snapshot_without_data(self)
        if self.dataset is None:
            raise ValueError("The comparison leakage scan requires two datasets")
        refuse_backend(self.dataset, "scan_target_leakage", "scan_target_leakage_comparison")
        cont_cont, cat_cat, cat_cont, binary_cont = correlation_measures_by_name(
            MEASURE_REFUSALS, continuous_continuous_measure, categorical_categorical_measure,
            categorical_continuous_measure, binary_continuous_measure)
        if self.comparison_dataset is None:
            raise ValueError("The comparison leakage scan requires two datasets")
        refuse_backend(self.comparison_dataset, "scan_target_leakage", "scan_target_leakage_comparison")
        refuse_negative_leakage_threshold(leakage_threshold)
        _refuse_unusable(self, None, leakage_threshold=leakage_threshold, minimum_segment_size=minimum_segment_size,
                         issue_storage_limit=issue_storage_limit,
                         continuous_continuous_measure=continuous_continuous_measure,
                         categorical_categorical_measure=categorical_categorical_measure,
                         categorical_continuous_measure=categorical_continuous_measure,
                         binary_continuous_measure=binary_continuous_measure)
        issue_name = "target_leakage_comparison_issue"
        refuse_unless_numeric_and_complete([self.dataset, self.comparison_dataset], "scan_target_leakage_comparison")
        with recorded_scan(self, SnapshotScanType.LEAKAGE_SOURCES) as scan_record:
            if minimum_segment_size is None:
                minimum_segment_size = default_segment_size(self.dataset)
            runs = []
            for dataset in (self.dataset, self.comparison_dataset):
                pipeline = IdentifyTargetLeakagePipeline(
                    leak_threshold=leakage_threshold, nr_groups=1, group_def=["unsupervised"],
                    group_threshold=minimum_segment_size, cat_cat_measure=cat_cat, cont_cont_measure=cont_cont,
                    binary_cont_measure=binary_cont, cat_cont_measure=cat_cont,
                    issue_storage_limit=issue_storage_limit,
                )
                pipeline.store.dataset = dataset
                pipeline.run()
                runs.append(pipeline)
            base, comparison = runs
            main_issues = base.get_issues_output()
            leaking_in_comparison = {issue.feature for issue in comparison.get_issues_output()}
            issues = [dataclasses.replace(issue, name=issue_name) for issue in main_issues
                      if issue.feature not in leaking_in_comparison]
            aggregate = IssueAggregate(name=issue_name, threshold=(0.0, leakage_threshold))
            for issue in issues:
                aggregate.add_issue_found(issue)
            aggregate.total_issues_tested = len(main_issues)
            # The scan stores what it reports, not the two runs' unfiltered issues.
            reported = ResultsPipeline(base.get_segments(), issues, [aggregate])
            finish_scan(self, scan_record, [reported], "scan_target_leakage")
        return pipeline_results(reported)

    # ------------------------------------------------------------ expectations

    def get_validator(self) -> Any:
        """The Great Expectations validator of the snapshot's dataset."""
        from ovix_vantrel.core.expectations import get_validator

        return get_validator(self.dataset)

    @use_config_for_missing_args
    def scan_expectations(
        self,
        *,
        validator: Any = None,
        context: Any = None,
        suite_name: Optional[str] = None,
        results: Any = None,
        json_suite: Optional[List[Dict[str, Any]]] = None,
    ) -> ScanResult:
        """Run a Great Expectations suite against the dataset and report its failed expectations."""
        from ovix_vantrel.core.pipelines.ge_pipeline import GEPipeline

        # A call naming no source of expectations is refused before any scan is recorded.
        _refuse_unusable(self, None)
        pipeline = GEPipeline(
            dataset=self.dataset,
            validator=validator,
            context=context,
            suite_name=suite_name,
            results=results,
            json_suite=json_suite,
        )
        return _run_pipeline_scan(self, lambda: pipeline)

    @use_config_for_missing_args
    def scan_data_changes(
        self,
        snapshot: "Snapshot",
        group_by: Optional[str] = None,
        margin: float = 0.1,
        margin_per_field: Optional[Dict[str, float]] = None,
    ) -> ScanResult:
        """Check the dataset against expectations built from the data profile of another snapshot's dataset.

        The margin widens every expectation: a column's values may leave the reference's range in that
        share of the rows, its count of distinct values may move by that share, and its share of missing
        values may exceed the reference's own by the margin. Beyond the margin each bound allows what a
        new sample of as many rows of an unchanged population would show by chance, so the bounds of a
        small group are wider than those of a large one. With ``group_by`` each group's rows are held
        to that group's profile, and every issue names its group as its segment.
        """
        from ovix_vantrel.core.expectations import expectations_from_data_profile

        refuse_unusable_arguments(dict(snapshot=snapshot))
        refuse_snapshot_without_data(snapshot)
        refuse_unusable_arguments(dict(group_by=group_by, margin=margin, margin_per_field=margin_per_field),
                                  columns=snapshot_columns(snapshot, protected=True), snapshot=self)
        profile = snapshot.dataset.generate_data_profile(group_by=group_by)
        margins = margin_per_field if isinstance(margin_per_field, dict) and margin_per_field else {}
        expectations: List[Dict[str, Any]] = []
        for feature_profile in profile.feature_profiles:
            expectations.extend(
                expectations_from_data_profile(feature_profile, margin=margins.get(feature_profile.feature, margin))
            )
        return self.scan_expectations(json_suite=expectations)

    # ------------------------------------------------------------ data-quality scans

    @use_config_for_missing_args
    def scan_data_issues(
        self,
        orderings: Optional[List[Tuple[str, str]]] = None,
        filter_ids: Optional[Sequence[str]] = None,
        search_for_missing_features: bool = SearchOptions.search_for_missing_features,
        search_for_unknown_features: bool = SearchOptions.search_for_unknown_features,
        identical_feature_filter: Optional[Sequence[str]] = SearchOptions.identical_feature_filter,
        missing_category_feature_filter: Optional[Sequence[str]] = SearchOptions.missing_category_feature_filter,
        unknown_category_feature_filter: Optional[Sequence[str]] = SearchOptions.unknown_category_feature_filter,
        range_feature_filter: Optional[Sequence[str]] = SearchOptions.range_feature_filter,
        duplicate_features_subset: Optional[Sequence[str]] = None,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Data issues of the dataset: measured against it, those of the comparison dataset when there is one
        (missing and unknown features and categories, values beyond its range, identical columns), else its
        own column-ordering violations, missing ids and duplicate rows."""
        from ovix_vantrel.core.pipelines.data_issues_pipeline import (
            IdentifyDataIssuesPipeline,
            IdentifySoloDatasetIssuesPipeline,
        )

        _refuse_unusable(
            self, None, orderings=orderings, filter_ids=filter_ids, identical_feature_filter=identical_feature_filter,
            missing_category_feature_filter=missing_category_feature_filter,
            unknown_category_feature_filter=unknown_category_feature_filter, range_feature_filter=range_feature_filter,
            duplicate_features_subset=duplicate_features_subset, issue_storage_limit=issue_storage_limit,
            search_for_missing_features=search_for_missing_features,
            search_for_unknown_features=search_for_unknown_features,
        )
        _refuse_untaken_data_issue_options(self, dict(
            orderings=orderings, filter_ids=filter_ids, duplicate_features_subset=duplicate_features_subset,
        ), dict(
            identical_feature_filter=identical_feature_filter,
            missing_category_feature_filter=missing_category_feature_filter,
            unknown_category_feature_filter=unknown_category_feature_filter, range_feature_filter=range_feature_filter,
        ))
        if self.dataset is not None and self.comparison_dataset is not None:
            # The category checks take each entry for a category: an entry that is a list is none.
            checked = [name for name in self.dataset.categorical_features
                       if any(chosen is None or name in chosen
                              for chosen in (missing_category_feature_filter, unknown_category_feature_filter))]
            for dataset in (self.dataset, self.comparison_dataset):
                refuse_columns_of_lists(dataset, checked)
            pipeline: Any = IdentifyDataIssuesPipeline(
                datasets=[self.dataset, self.comparison_dataset],
                issue_storage_limit=issue_storage_limit,
                search_for_missing_features=search_for_missing_features,
                search_for_unknown_features=search_for_unknown_features,
                identical_feature_filter=identical_feature_filter,
                missing_category_feature_filter=missing_category_feature_filter,
                unknown_category_feature_filter=unknown_category_feature_filter,
                range_feature_filter=range_feature_filter,
            )
        elif self.dataset is not None:
            pipeline = IdentifySoloDatasetIssuesPipeline(
                adataset=self.dataset,
                orderings=orderings,
                filter_ids=filter_ids,
                duplicate_features_subset=duplicate_features_subset,
                issue_storage_limit=issue_storage_limit,
            )
        else:
            raise ValueError("The data scan requires at least a base dataset.")
        return _run_pipeline_scan(self, lambda: pipeline, "scan_data_issues")

    @use_config_for_missing_args
    def scan_fingerprints(
        self,
        other: "Snapshot",
        margin: float = 0.99,
        margin_per_field: Optional[Dict[str, float]] = None,
        grouping: Any = None,
        metrics: Optional[Sequence[str]] = None,
    ) -> ScanResult:
        """Compare the other snapshot's table (first) with this one's by per-feature metric fingerprints."""
        from ovix_vantrel.core.pipelines.fingerprint import FingerprintPipeline
        from ovix_vantrel.core.pipelines.fingerprint.fingerprint import FINGERPRINT_METRICS

        refuse_snapshot_without_data(other)
        columns = [name for name in snapshot_columns(other, protected=True) or []
                   if name in (snapshot_columns(self, protected=True) or [])]
        refuse_unusable_arguments(dict(margin=margin, margin_per_field=margin_per_field), columns=columns,
                                  snapshot=self)
        if isinstance(grouping, (str, list, tuple)):
            refuse_unknown_columns(grouping, columns, "grouping")
        if metrics is not None:
            refuse_unknown_names(metrics, [metric.name for metric in FINGERPRINT_METRICS], "metrics")

        def build() -> Any:
            tables = [get_calculation_handler("table", type(dataset)) for dataset in (other.dataset, self.dataset)]
            if all(tables):
                # Spark datasets are fingerprinted by Spark aggregates, not copied to the driver.
                return FingerprintPipeline(
                    df1=tables[0](other.dataset), df2=tables[1](self.dataset), margin=margin,
                    margin_per_field=margin_per_field or {}, grouping=grouping, metrics=metrics,
                    number_of_samples=self.dataset.number_of_samples,
                )
            df1 = other.dataset.to_dataframe()
            df2 = self.dataset.to_dataframe()
            if type(df1) is not pd.DataFrame:
                raise ValueError("Unable convert other snapshot dataset into a pandas dataframe.")
            if type(df2) is not pd.DataFrame:
                raise ValueError("Unable convert base snapshot dataset into a pandas dataframe.")
            return FingerprintPipeline(
                df1=df1,
                df2=df2,
                margin=margin,
                margin_per_field=margin_per_field or {},
                grouping=grouping,
                metrics=metrics,
            )

        return _run_pipeline_scan(self, build)


    @use_config_for_missing_args
    @_runs(SparsityScan)
    def scan_sparsity(self, threshold: float = 0.9) -> ScanResult:
        """Scan for sparse data."""

    @use_config_for_missing_args
    @_runs(OutlierScan)
    def scan_outliers(self, threshold: float = 3.0, features: Optional[Sequence[str]] = None) -> ScanResult:
        """Scan for outlying values."""

    @use_config_for_missing_args
    @_runs(MissingDataScan)
    def scan_missing_data(self, threshold: float = 0.9, features: Optional[Sequence[str]] = None) -> ScanResult:
        """Scan for missing data."""

    @use_config_for_missing_args
    @_runs(MissingUnknownFeatureCategoryScan)
    def unknown_missing_categories_scan(
        self, features: Optional[Sequence[str]] = None, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT
    ) -> ScanResult:
        """Scan for categories missing from, or unknown to, the comparison data."""

    @use_config_for_missing_args
    @_runs(DistributionChangeMetricScan)
    def scan_distribution_change(
        self: "Snapshot",
        thresholds: Thresholds = MetricTest.thresholds,
        ignore_lower_threshold: bool = MetricTest.ignore_lower_threshold,
        ignore_upper_threshold: bool = MetricTest.ignore_upper_threshold,
        metric_filter: Optional[List[str]] = MetricTest.metric_filter,
        features: Optional[List[str]] = None,
        positive_outcome_label: Any = NOT_GIVEN, negative_outcome_label: Any = NOT_GIVEN,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Scan for changed distributions between the dataset and the comparison dataset."""

    @use_config_for_missing_args
    @_runs(CategoricalDataMetricsScan)
    def scan_categorical_data_metrics(
        self: "Snapshot",
        thresholds: Thresholds = GapTest.thresholds,
        ignore_lower_threshold: bool = GapTest.ignore_lower_threshold,
        ignore_upper_threshold: bool = GapTest.ignore_upper_threshold,
        metric_filter: Optional[List[str]] = GapTest.metric_filter,
        features: Optional[List[str]] = None,
        positive_outcome_label: Any = NOT_GIVEN, negative_outcome_label: Any = NOT_GIVEN,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Scan the categorical features with the categorical-data metrics.

        A count of categories the comparison holds and the base lacks is an issue past its bound and past
        the count that random splits of both datasets' rows, at their two sizes, leave out of the base in
        5% of splits (the issue's ``noise_level``): a column of rare values split in two always leaves
        many of them on one side. ``features`` names categorical features only: a continuous one is refused
        by name, as nearly every value of a measure is one the other dataset lacks (a column of codes held
        as numbers is declared categorical, ``cat_col``, when its dataset is built)."""

    @use_config_for_missing_args
    @_runs(MixedDatatypesMetricScan)
    def scan_mixed_datatypes(
        self: "Snapshot",
        thresholds: Thresholds = GapTest.thresholds,
        ignore_lower_threshold: bool = GapTest.ignore_lower_threshold,
        ignore_upper_threshold: bool = GapTest.ignore_upper_threshold,
        metric_filter: Optional[List[str]] = GapTest.metric_filter,
        features: Optional[List[str]] = None,
        positive_outcome_label: Any = NOT_GIVEN, negative_outcome_label: Any = NOT_GIVEN,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
    ) -> ScanResult:
        """Scan for columns that mix data types."""

    @use_config_for_missing_args
    @_runs(DatasetDuplicateRowScan)
    def scan_duplicate_rows(
        self, features: Optional[Sequence[str]] = None, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT
    ) -> ScanResult:
        """Scan for duplicate rows."""

    # ------------------------------------------------------------ stored scans

    def get_all_scans(self) -> List[Scan]:
        """List scans we've done on this snapshot"""
        if not self.id:
            return []
        from ovix_vantrel.core.db.models import Scan as ScanRecord
        from ovix_vantrel.core.db.models import get_session

        session = get_session()
        records = session.query(ScanRecord).filter_by(snapshot_id=self.id)
        return [Scan.from_record(record) for record in records]


def refuse_unknown_snapshot_fields(operation: str, params: Mapping[str, Any]) -> None:
    """A misspelt keyword is named as the caller wrote it, against the operation they called, not the
    constructor it reaches."""
    own = [name for name in inspect.signature(SnapshotManager.create).parameters if name not in ("self", "params")]
    fields = [field.name for field in dataclasses.fields(Snapshot)
              if field.name not in (*own, "id", "project", "run_id")]
    unknown = [name for name in params if name not in fields]
    if unknown:
        known = [*own, *fields]
        raise TypeError(f"{operation}() got keyword arguments it does not take: "
                        f"{', '.join(with_nearest(name, known) for name in unknown)}")


class SnapshotManager:
    def __init__(self, _project: "Project") -> None:
        self._project = _project

    def create(
        self,
        *,
        name: str,
        dataset: AbstractDataset,
        model: Optional[BaseModel],
        comparison_dataset: Optional[AbstractDataset] = None,
        generate_data_profiles: bool = False,
        enable_significance_calculation: bool = False,
        pipeline_id: Optional[str] = None,
        pipeline_run_id: Optional[str] = None,
        **params: Any,
    ) -> Snapshot:
        """A new snapshot of this project, stored in the library database; its test operations run on it.

        ``name`` names the snapshot. ``dataset`` is the dataset under test, built by a dataset builder
        (``BiasDatasetBuilder`` for the bias tests), and ``comparison_dataset`` (optional) a later one of
        the same columns for the drift and change tests. ``model`` is a ``Model`` wrapping the estimator
        (``Model(model_fitted=...)`` for one already fitted, ``Model(model_architecture=...)`` for one the
        tests fit on the training part when they need it). Further keyword arguments are snapshot fields:
        ``bias_params`` (a ``BiasParams``, for the bias tests), ``stage`` and ``status``. With
        ``generate_data_profiles`` the datasets' profiles are stored too (histograms always are); with
        ``enable_significance_calculation`` the features that matter most to the model are computed
        (``significant_features``). ``pipeline_id`` and ``pipeline_run_id`` tie the snapshot to a pipeline
        run; left None, they come from the pipeline context entered, if any.
        """
        refuse_unknown_snapshot_fields("snapshots.create", params)
        return new_snapshot(
            Snapshot, self._project, pipeline_id, pipeline_run_id, name=name, dataset=dataset,
            comparison_dataset=comparison_dataset, model=model, generate_data_profiles=generate_data_profiles,
            enable_significance_calculation=enable_significance_calculation, **params,
        )

    def get_by_id(self, snapshot_id: str) -> Optional[Snapshot]:
        """Get a snapshot by ID"""
        from ovix_vantrel.core.db.models import Snapshot as SnapshotRecord
        from ovix_vantrel.core.db.models import get_session

        record = get_session().get(SnapshotRecord, snapshot_id)
        if record is None:
            return None
        return Snapshot.from_record(record, self._project)

    def get_by_name(self, name: str) -> Optional[Snapshot]:
        """Get a snapshot by name"""
        from ovix_vantrel.core.db.models import Snapshot as SnapshotRecord
        from ovix_vantrel.core.db.models import get_session

        # Within this manager's project: a snapshot of another project with the same name
        # must not come back attached to this one.
        record = (
            get_session()
            .query(SnapshotRecord)
            .filter_by(name=name, project_id=self._project.id)
            .order_by(SnapshotRecord.created)
            .first()
        )
        if record is None:
            return None
        return Snapshot.from_record(record, self._project)

    def get_all(self) -> List[Snapshot]:
        """List all snapshots"""
        from ovix_vantrel.core.db.models import Snapshot as SnapshotRecord
        from ovix_vantrel.core.db.models import get_session

        records = get_session().query(SnapshotRecord).filter_by(project_id=self._project.id)
        return list({Snapshot.from_record(record, self._project) for record in records})
