"""Bias metric snapshot scan implementation."""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.datasets.bias_dataset import BiasDataset
from ovix_vantrel.core.metrics.bias.metrics import BIAS_METRICS_REGISTRY
from ovix_vantrel.core.metrics.metrics import metric_diff
from ovix_vantrel.core.pipelines._metric_calls import bias_settings
from ovix_vantrel.core.snapshots.snapshot_scans._metric_thresholds import ModelMetricScan
from ovix_vantrel.core.snapshots.snapshot_scans._model_refusals import refuse_unmatched_bias_values
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import snapshot_predictions
from ovix_vantrel.core.snapshots.snapshot_scans._tested_values import GapsUnderTest
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import DEFAULT_ISSUE_LIMIT
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

# A bias value is the size of the gap between the groups: a gap above 0.2 is an issue.
DEFAULT_THRESHOLD = (0.0, 0.2)

_NO_BIAS_PARAMS = (
    "Unable to scan for bias issues on this snapshot as it has no bias parameters. Pass bias_params to "
    "snapshots.create, a BiasParams naming the protected column, its privileged and unprivileged values and "
    "the positive and negative outcome labels, with a dataset built by BiasDatasetBuilder (for example "
    "BiasDatasetBuilder.datasets(training_features=frame, label=..., bias_params=bias_params))."
)
_NOT_A_BIAS_DATASET = "Unable to scan for bias issues on this snapshot as it does not contain a bias dataset."


class BiasMetricScan(ModelMetricScan):
    SCAN_NAME = "scan_bias_metrics"
    SCAN_TYPE = SnapshotScanType.BIAS_METRICS
    KIND = "bias"
    REGISTRY = BIAS_METRICS_REGISTRY
    DEFAULT_THRESHOLD = DEFAULT_THRESHOLD
    # Its counterfactual neighbours belong to the other group, which a metric of one group never sees.
    NEVER_COMPUTED = frozenset({"individual_fairness_cf"})

    @classmethod
    def execute(
        cls, *, snapshot: Any,
        thresholds: Optional[Mapping[str, Tuple[float, float]]] = GapsUnderTest.thresholds,
        ignore_lower_threshold: bool = GapsUnderTest.ignore_lower_threshold,
        ignore_upper_threshold: bool = GapsUnderTest.ignore_upper_threshold,
        metric_filter: Optional[List[str]] = GapsUnderTest.metric_filter,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs: Any,
    ) -> ScanResult:
        return cls.run(
            snapshot, metric_filter, thresholds, (ignore_lower_threshold, ignore_upper_threshold), issue_storage_limit
        )

    @classmethod
    def refuse_unscannable(cls, snapshot: Any) -> None:
        super().refuse_unscannable(snapshot)
        if snapshot.bias_params is None:
            raise ValueError(_NO_BIAS_PARAMS)
        if not isinstance(snapshot.dataset, BiasDataset):
            raise ValueError(_NOT_A_BIAS_DATASET)

    @classmethod
    def check_data(cls, snapshot: Any, arguments: Dict[str, Any]) -> None:
        super().check_data(snapshot, arguments)
        refuse_unmatched_bias_values(snapshot.dataset, snapshot.bias_params)

    @staticmethod
    def calculate_metrics(
        snapshot: Any, bias_params: BiasParams, bias_metric_functions: List[Callable[..., Any]]
    ) -> Dict[str, float]:
        dataset = snapshot.dataset
        data, predictions, target, exclude = dataset.get_metric_calculation_params()
        if predictions is None:
            handler_data, predictions = snapshot_predictions(snapshot, data, target, exclude)
            if handler_data is not None:
                data = handler_data
        if not isinstance(dataset, BiasDataset):
            raise ValueError(_NOT_A_BIAS_DATASET)
        protected = dataset.get_protected_metric_calculation_params()
        calculated: Dict[str, float] = {}
        for metric in bias_metric_functions:
            difference = metric_diff(
                metric=metric, data=data, pred=predictions, label=target, protected=protected,
                **bias_settings(bias_params),
            )
            calculated[metric.__name__] = abs(difference[metric.__name__])
        return calculated
