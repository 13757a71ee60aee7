"""Feature and target drift snapshot scans: drift measures between a snapshot's dataset and
its comparison dataset, feature by feature or on the target."""

from __future__ import annotations

import logging
import math
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Set, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core._histogram_bins import binning_chosen
from ovix_vantrel.core.calculation_handlers import get_calculation_handler
from ovix_vantrel.core.datasets.present_values import holds_no_values
from ovix_vantrel.core.datasets.split_candidates import in_order
from ovix_vantrel.core.datasets.time_values import measured_numbers
from ovix_vantrel.core.datasets.utils import calculate_histogram_bin_breakpoints
from ovix_vantrel.core.measures.columns import PassColumns, on_threads, pass_workers
from ovix_vantrel.core.measures.drift_measures import DRIFT_MEASURES, DriftMeasure, SamplePair, applies_to_column
from ovix_vantrel.core.measures.split_noise import judged
from ovix_vantrel.core.snapshots.snapshot_scans._drift_thresholds import (
    DriftFamilyScan,
    DriftThresholds,
    IgnoreFlags,
    Threshold,
)
from ovix_vantrel.core.snapshots.snapshot_scans._left_out_columns import (
    LeftOut,
    left_out_of_comparison,
    refuse_numbers_turned_text,
)
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import NotApplicable, dataset_rows, is_not_computable
from ovix_vantrel.core.snapshots.snapshot_scans._tested_values import DriftBinning, DriftUnderTest, passed_keywords
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import DEFAULT_ISSUE_LIMIT
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = [
    "calculate_drift_measures",
    "calculate_target_drift_measures",
    "create_issue_aggregate_dict",
    "calculate_threshold_from_value",
    "DriftMetricScan",
    "TargetDriftMetricScan",
]

# The Jensen-Shannon distance is at most 0.833, so (0.5, 1.0) would rarely fire; the
# Kolmogorov-Smirnov value is a p-value, where drift is a small value.
DRIFT_THRESHOLDS = DriftThresholds(
    prefix="feature_drift",
    intervals={"jensen_shannon": (0.0, 0.1), "kolmogorov_smirnov": (0.05, 1.0)},
    low_value_drift=frozenset({"kolmogorov_smirnov"}),
)
_TARGET_DRIFT_THRESHOLDS = DriftThresholds(
    prefix="target_drift", intervals=DRIFT_THRESHOLDS.intervals, low_value_drift=DRIFT_THRESHOLDS.low_value_drift
)

# The module's threshold functions are those of the feature-drift thresholds.
calculate_threshold_from_value = DRIFT_THRESHOLDS.calculate_threshold_from_value
create_issue_aggregate_dict = DRIFT_THRESHOLDS.create_issue_aggregate_dict


def _breakpoints(base: Any, comparison: Any, name: str, is_categorical: bool, log: logging.Logger) -> Any:
    if is_categorical:
        return None
    breakpoints = calculate_histogram_bin_breakpoints(base_dataset=base, comparison_dataset=comparison, feature_name=name)
    # Formatted only when debug lines are written: a few hundred edges take longer to print than to bin.
    log.debug("Calculated breakpoints for %s - %s", name, breakpoints)
    return breakpoints


def _measure_all(
    base: Any, comparison: Any, drift_functions: List[Callable[..., DriftMeasure]], is_categorical: bool,
    breakpoints: Any, name: str, log: logging.Logger, kwargs: Mapping[str, Any],
) -> Dict[str, DriftMeasure]:
    if _without_values(base) or _without_values(comparison):
        return _not_computable(drift_functions, name, log)
    measures: Dict[str, DriftMeasure] = {}
    text_categories = is_categorical and not (_is_numeric(base) and _is_numeric(comparison))
    pair = SamplePair(base, comparison, is_categorical=is_categorical, breakpoints=breakpoints, **kwargs)
    for measure in drift_functions:
        if not applies_to_column(measure, is_categorical):
            log.info(f"Drift measure '{measure.__name__}' for {name} - not computable: {name} holds categories, "
                     "which have no order to test")
            measures[measure.__name__] = DriftMeasure(measure.__name__, NotApplicable())
            continue
        try:
            measured = pair.measure(measure)
            noise = pair.noise(measure)
            if noise is not None:
                measured = DriftMeasure(measured.name, judged(measured.value, noise))
            measures[measure.__name__] = measured
        except (TypeError, ValueError) as error:
            # A measure of ordered numbers (a Kolmogorov-Smirnov test) has no value for
            # categories given as text; anything else that fails is a real error.
            if not text_categories:
                raise
            log.info(f"Drift measure '{measure.__name__}' for {name} - not computable: {error}")
            measures[measure.__name__] = DriftMeasure(measure.__name__, NotApplicable())
        if is_not_computable(measures[measure.__name__].value):
            log.debug("Calculated drift measure '%s' for %s - not computable", measure.__name__, name)
        else:
            log.debug("Calculated drift measure '%s' for %s - %s", measure.__name__, name, measures)
    return measures


def _without_values(values: Any) -> bool:
    holds_values = getattr(values, "holds_values", None)
    if holds_values is not None:
        return not holds_values()
    return holds_no_values(values)


def _not_computable(drift_functions: List[Callable[..., DriftMeasure]], name: str,
                    log: logging.Logger) -> Dict[str, DriftMeasure]:
    # No value on one side leaves nothing to bin or compare: every measure, not only the binned ones.
    log.info(f"Drift measures for {name} - not computable: a dataset holds no value of it")
    return _nan_measures(drift_functions)


def _nan_measures(drift_functions: List[Callable[..., DriftMeasure]]) -> Dict[str, DriftMeasure]:
    return {measure.__name__: DriftMeasure(measure.__name__, math.nan) for measure in drift_functions}


def _is_numeric(values: Any) -> bool:
    return pd.api.types.is_numeric_dtype(getattr(values, "dtype", None)) or pd.api.types.is_bool_dtype(
        getattr(values, "dtype", None)
    )


def _backend_samples(
    base: Any, comparison: Any, names: Sequence[str], categorical: Set[str]
) -> Optional[Dict[str, Tuple[Any, ...]]]:
    """Per name (base sample, comparison sample, bin edges) from the datasets' back-end, when it
    measures all columns of a scan together (a Spark back-end); else None."""
    prepare = get_calculation_handler("drift_samples", type(base))
    return None if prepare is None else prepare(base, comparison, names, categorical)


def measure_features(
    base: Any, comparison: Any, features: Sequence[str], drift_functions: List[Callable[..., DriftMeasure]],
    log: logging.Logger, kwargs: Mapping[str, Any], own_edges: bool = True,
) -> Dict[str, Dict[str, DriftMeasure]]:
    """Every drift measure on every feature of two datasets, keyed by feature in the given order; a
    numeric feature is binned on the edges derived from both datasets, unless ``own_edges`` is false:
    then the binning keywords among ``kwargs`` (or the histogram's defaults) place the edges.

    The features of large datasets are measured on separate threads (the kernels release the
    GIL); the values are those of measuring the features one after the other.
    """
    categorical = set(base.categorical_features)
    prepared = _backend_samples(base, comparison, features, categorical)
    if prepared is not None:
        # The back-end measures a family over all columns at once, on its own workers.
        return {
            name: _measure_all(prepared[name][0], prepared[name][1], drift_functions, name in categorical,
                               prepared[name][2] if own_edges else None, name, log, kwargs)
            for name in features
        }

    # A feature's measures of shares (one binning serves them all) and its other measures (a test of the
    # ordered values) need nothing of each other: measured as separate pieces, a pass's pieces are short
    # and many, so that its last ones do not leave most cores waiting while one long feature finishes.
    groups = _independent_groups(drift_functions)
    pieces = [(name, group) for name in features for group in groups]
    shares_group = next((group for group in groups if any(_of_shares(measure) for measure in group)), None)

    def measure_piece(piece: Tuple[str, List[Callable[..., DriftMeasure]]]) -> Dict[str, DriftMeasure]:
        name, group = piece
        base_sample, comparison_sample = measured_numbers(base_columns[name]), measured_numbers(comparison_columns[name])
        if _without_values(base_sample) or _without_values(comparison_sample):
            if group is not groups[0]:
                return _nan_measures(group)  # said once per feature, by its first piece
            return _not_computable(group, name, log)
        is_categorical = name in categorical
        binned = own_edges and any(_of_shares(measure) for measure in group)
        breakpoints = _breakpoints(base, comparison, name, is_categorical, log) if binned else None
        return _measure_all(base_sample, comparison_sample, group, is_categorical, breakpoints, name, log, kwargs)

    # Looked up once, here; the strided columns of a frame built from one 2-d array are then gathered a
    # batch at a time, one sweep over the array serving the batch, rather than read in place by every
    # thread. Dates are measured on their nanoseconds, as their bins are.
    base_values = {name: base.feature(name) for name in features}
    base_columns = PassColumns(base_values, features, uses=len(groups))
    comparison_columns = PassColumns({name: comparison.feature(name) for name in features}, features, uses=len(groups))
    order = sorted(range(len(pieces)), key=lambda position: _start_rank(base_values[pieces[position][0]],
                                                                      pieces[position][1] is shares_group))
    workers = pass_workers(base_values[features[0]], len(pieces)) if features else 1
    measured = on_threads(measure_piece, pieces, workers, order=order)
    by_feature: Dict[str, Dict[str, DriftMeasure]] = {name: {} for name in features}
    for (name, _), values in zip(pieces, measured):
        by_feature[name].update(values)
    return {name: {measure.__name__: by_feature[name][measure.__name__] for measure in drift_functions}
            for name in features}


def _start_rank(values: Any, of_shares: bool) -> int:
    """Where a feature's piece starts in a pass, the longest pieces first so that the last ones to end are
    short: text first (coded holding the interpreter's lock a chunk at a time, it then runs beside the
    numeric kernels, which do not need it, rather than alone at the end), then a test of whole numbers'
    ordered values (converted to floats before they are sorted), then the other numbers, and last the
    shares of whole numbers (counted value by value, with no bin to search)."""
    dtype = getattr(values, "dtype", None)
    if dtype == object:
        return 0
    if isinstance(dtype, np.dtype) and dtype.kind in "iub":
        return 3 if of_shares else 1
    return 2


def _of_shares(measure: Callable[..., DriftMeasure]) -> bool:
    return getattr(measure, "measure_of_shares", None) is not None


def _independent_groups(drift_functions: List[Callable[..., DriftMeasure]]) -> List[List[Callable[..., DriftMeasure]]]:
    """The measures of shares and the others, each group in the given order, the group whose first
    member comes first listed first; no empty group."""
    shares = [measure for measure in drift_functions if _of_shares(measure)]
    others = [measure for measure in drift_functions if not _of_shares(measure)]
    groups = [group for group in (shares, others) if group]
    return sorted(groups, key=lambda group: drift_functions.index(group[0])) or [[]]


def calculate_drift_measures(
    snapshot: Any, features: List[str], drift_functions: List[Callable[..., DriftMeasure]], log: logging.Logger,
    **kwargs: Any,
) -> Dict[str, Dict[str, DriftMeasure]]:
    return measure_features(snapshot.dataset, snapshot.comparison_dataset, features, drift_functions, log, kwargs,
                            own_edges=not binning_chosen(kwargs))


def calculate_target_drift_measures(
    snapshot: Any, drift_functions: List[Callable[..., DriftMeasure]], log: logging.Logger, **kwargs: Any
) -> Dict[str, DriftMeasure]:
    dataset = snapshot.dataset
    is_categorical = bool(dataset.target_categorical)
    name = dataset.target_name
    prepared = _backend_samples(dataset, snapshot.comparison_dataset, [name], {name} if is_categorical else set())
    # A bin count or bucket type the caller chose places the edges, not the ones derived from the data.
    own_edges = not binning_chosen(kwargs)
    if prepared is not None:
        base, other, breakpoints = prepared[name]
    else:
        base, other = dataset.target, snapshot.comparison_dataset.target
        breakpoints = None
        if own_edges:
            breakpoints = _breakpoints(dataset, snapshot.comparison_dataset, name, is_categorical, log)
    return _measure_all(base, other, drift_functions, is_categorical, breakpoints if own_edges else None, name, log,
                        kwargs)


class _DriftScan(DriftFamilyScan):
    SCAN_TYPE = SnapshotScanType.DRIFT_METRICS
    KIND = "drift"
    MEASURES = DRIFT_MEASURES
    MEASURES_PARAMETER = "drift_measures"
    THRESHOLDS = DRIFT_THRESHOLDS
    PASSED_KEYWORDS = tuple(sorted(passed_keywords(DriftBinning)))
    # The measures read the two datasets in memory only.
    EXECUTES_BESIDE_RECORD = True

    @staticmethod
    def value_of(measured: DriftMeasure) -> Any:
        return measured.value


class DriftMetricScan(_DriftScan):
    SCAN_NAME = "scan_drift_metrics"
    DESCRIPTION = (
        "Scan for drift issues. This scans for issues in drift of features between the base dataset and the "
        "comparison dataset and in the snapshot."
    )

    @classmethod
    def check_arguments(cls, **arguments: Any) -> None:
        super().check_arguments(**arguments)
        snapshot = arguments["snapshot"]
        refuse_numbers_turned_text(cls.SCAN_NAME, snapshot.dataset, snapshot.comparison_dataset,
                                   arguments.get("features"))

    @classmethod
    def execute(
        cls, *, snapshot: Any,
        thresholds: Optional[Mapping[str, Threshold]] = DriftUnderTest.thresholds,
        drift_measures: Optional[List[str]] = DriftUnderTest.drift_measures,
        ignore_lower_threshold: Optional[bool] = DriftUnderTest.ignore_lower_threshold,
        ignore_upper_threshold: Optional[bool] = DriftUnderTest.ignore_upper_threshold,
        features: Optional[List[str]] = None, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs: Any,
    ) -> ScanResult:
        under_test = DriftUnderTest(
            thresholds=thresholds, drift_measures=drift_measures,
            ignore_lower_threshold=ignore_lower_threshold, ignore_upper_threshold=ignore_upper_threshold,
        )
        return cls.run_under_test(snapshot, under_test, issue_storage_limit, features=features, **kwargs)

    @classmethod
    def left_out_columns(cls, snapshot: Any, arguments: Dict[str, Any]) -> LeftOut:
        # Features named by the caller or the snapshot must be in both datasets; only the default,
        # the features both have, can pass over one.
        comparison = snapshot.comparison_dataset
        if comparison is None or arguments.get("features") is not None or snapshot.significant_features:
            return []
        return left_out_of_comparison(snapshot.dataset.feature_names, comparison.feature_names)

    @classmethod
    def measure(
        cls, snapshot: Any, measures: List[Callable[..., DriftMeasure]], *, features: Optional[List[str]], **kwargs: Any
    ) -> Dict[str, Dict[str, DriftMeasure]]:
        dataset, comparison = snapshot.dataset, snapshot.comparison_dataset
        if features is None and snapshot.significant_features:
            features = snapshot.significant_features
        if features is None:
            features = in_order(set(dataset.feature_names) & set(comparison.feature_names))
        if not features:
            raise ValueError(
                "Cannot run feature drift as the datasets have no features in common present in specified "
                "feature list."
            )
        base_names, comparison_names = set(dataset.feature_names), set(comparison.feature_names)
        for name in features:
            if name not in base_names or name not in comparison_names:
                raise ValueError(f'"{name}" not present in both snapshot datasets.')
        cls.log.info("Calculating drift metrics for dataset.")
        calculated = calculate_drift_measures(
            snapshot=snapshot, features=features, drift_functions=measures, log=cls.log, **kwargs
        )
        cls.log.info(f"Computed drift metrics for the dataset {calculated}")
        return calculated


class TargetDriftMetricScan(_DriftScan):
    SCAN_NAME = "scan_target_drift_metrics"
    DESCRIPTION = (
        "Scan for target drift issues. This scans for issues in drift of a target feature between the base "
        "dataset and a comparison dataset."
    )

    @classmethod
    def execute(
        cls, *, snapshot: Any,
        thresholds: Optional[Mapping[str, Threshold]] = DriftUnderTest.thresholds,
        drift_measures: Optional[List[str]] = DriftUnderTest.drift_measures,
        ignore_lower_threshold: Optional[bool] = DriftUnderTest.ignore_lower_threshold,
        ignore_upper_threshold: Optional[bool] = DriftUnderTest.ignore_upper_threshold,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs: Any,
    ) -> ScanResult:
        under_test = DriftUnderTest(
            thresholds=thresholds, drift_measures=drift_measures,
            ignore_lower_threshold=ignore_lower_threshold, ignore_upper_threshold=ignore_upper_threshold,
        )
        return cls.run_under_test(snapshot, under_test, issue_storage_limit, **kwargs)

    @classmethod
    def measure(cls, snapshot: Any, measures: List[Callable[..., DriftMeasure]], **kwargs: Any) -> Dict[str, DriftMeasure]:
        cls.log.info("Calculating drift metrics for dataset.")
        calculated = calculate_target_drift_measures(snapshot=snapshot, drift_functions=measures, log=cls.log, **kwargs)
        cls.log.info(f"Computed target drift metrics for the snapshot {calculated}")
        return calculated

    @classmethod
    def test_calculated(
        cls, snapshot: Any, chosen: List[Any], calculated: Any, thresholds: Any, ignore_thresholds: IgnoreFlags
    ) -> ScanResult:
        dataset = snapshot.dataset
        return cls.test_metrics(dataset.target_name, chosen, calculated, thresholds, ignore_thresholds, dataset_rows(dataset))

    @staticmethod
    def test_metrics(
        target_name: str,
        drift_measures: List[Callable[..., DriftMeasure]],
        calculated_measures: Mapping[str, DriftMeasure],
        threshold_lookup: Optional[Mapping[str, Threshold]] = None,
        ignore_thresholds: IgnoreFlags = (False, False),
        number_of_samples: int = 0,
    ) -> ScanResult:
        values = ((target_name, name, measured.value) for name, measured in calculated_measures.items())
        return _TARGET_DRIFT_THRESHOLDS.test_values(drift_measures, values, threshold_lookup, ignore_thresholds, number_of_samples)
