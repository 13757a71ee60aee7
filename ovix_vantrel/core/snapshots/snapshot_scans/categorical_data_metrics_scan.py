"""Categorical features compared with the comparison dataset by the categorical-data metrics."""

from __future__ import annotations

import logging
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core.measures.split_noise import NOISE_LEVEL, CountNull
from ovix_vantrel.core.metrics.categorical_data.metrics import CATEGORICAL_DATA_METRICS_REGISTRY, missing_categories
from ovix_vantrel.core.datasets._backend_columns import whole_column
from ovix_vantrel.core.snapshots.snapshot_scans import _registry_metric_scan as template
from ovix_vantrel.core.snapshots.snapshot_scans._registry_metric_scan import Interval
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import CATEGORICAL_ONLY, NOT_GIVEN
from ovix_vantrel.core.snapshots.snapshot_scans._tested_values import GapsUnderTest
from ovix_vantrel.core.snapshots.snapshot_scans.abstract_scan import DEFAULT_ISSUE_LIMIT
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = ["CategoricalDataMetricsScan"]


class _Counted(int):
    """A count of categories with the law of random splits it is judged against, computed when first read (a
    scan reads it only for a count past its bound)."""

    def __new__(cls, counted: int, null: Callable[[], Any]) -> "_Counted":
        value = super().__new__(cls, counted)
        value._null = null
        return value

    @property
    def null(self) -> Any:
        if callable(self._null):
            self._null = self._null()
        return self._null

    @property
    def noise(self) -> float:
        return float(self.null.level())


def _category_counts(base: pd.Series, comparison: pd.Series) -> Tuple[np.ndarray, np.ndarray]:
    """Each side's rows per category of either side, the rows without a value last."""
    codes, uniques = pd.factorize(pd.concat([base.reset_index(drop=True), comparison.reset_index(drop=True)],
                                            ignore_index=True).astype(object), use_na_sentinel=True)
    codes = np.where(codes < 0, len(uniques), codes)
    cells = len(uniques) + 1
    return (np.bincount(codes[:len(base)], minlength=cells).astype(np.int64),
            np.bincount(codes[len(base):], minlength=cells).astype(np.int64))


# Categories up to which random splits are drawn; past it the count's law is computed (drawing every
# cell of a column of distinct values, split by split, would take minutes at 10^6 rows).
_DRAWN_CATEGORIES = 5_000
# A variance past which the count is taken as normal.
_NORMAL_VARIANCE = 100.0


def _left_out_of_first(drawn: np.ndarray, pooled: np.ndarray) -> np.ndarray:
    # The last cell holds the rows without a value: it is no category.
    return ((drawn[:, :-1] == 0) & (pooled[:-1] > 0)).sum(axis=1)


def new_categories_null(base: pd.Series, comparison: pd.Series) -> Any:
    """The law of how many categories the comparison holds and the base lacks when the rows of both are
    split at random at the same two sizes (its `level` the count such splits pass at the scan's noise level).
    A column of many rare values, split in two, leaves many of them on one side only."""
    first, second = _category_counts(base, comparison)
    if len(first) - 1 <= _DRAWN_CATEGORIES:
        return CountNull(first, second, _left_out_of_first)
    return _NewCategoriesLaw(first[:-1] + second[:-1], int(first.sum()), int(first.sum() + second.sum()))


def new_categories_noise(base: pd.Series, comparison: pd.Series) -> float:
    """The count of categories random splits of both sides' rows leave out of the base at the scan's noise
    level (see `new_categories_null`)."""
    return new_categories_null(base, comparison).level()


class _NewCategoriesLaw:
    """The count's law computed, each category left out of the first side with its own probability (that
    none of its rows is drawn into it) and the categories taken as independent. Left out of one side,
    categories are slightly less alike than that, so its levels are a little high: they lean towards no
    issue."""

    def __init__(self, pooled: np.ndarray, n_first: int, rows: int) -> None:
        from scipy import stats
        from scipy.special import gammaln

        sizes, groups = np.unique(pooled[pooled > 0], return_counts=True)
        # P(no row of a category of `size` rows among the first side's n_first of all `rows`).
        room = rows - sizes
        log_none = np.where(room >= n_first, gammaln(room + 1) - gammaln(room - n_first + 1) - gammaln(rows + 1)
                            + gammaln(rows - n_first + 1), -np.inf)
        none = np.exp(log_none)
        self._mean = float((groups * none).sum())
        self._variance = float((groups * none * (1 - none)).sum())
        self._law: Any = None
        if self._variance <= _NORMAL_VARIANCE:
            law = np.ones(1)
            for size_group, chance in zip(groups, none):
                if chance > 1e-12:
                    law = np.convolve(law, stats.binom.pmf(np.arange(size_group + 1), size_group, chance))
                    law = law[:np.flatnonzero(law > 1e-15).max() + 1]
            self._law = law

    def level(self, share: float = NOISE_LEVEL, draws: int = 0) -> float:
        from scipy import stats

        if self._law is None:
            return float(np.ceil(self._mean + stats.norm.ppf(1.0 - share) * np.sqrt(self._variance)))
        return float(np.searchsorted(np.cumsum(self._law), 1.0 - share))

    def p_value(self, value: float, draws: int = 0) -> float:
        """The chance that random splits leave ``value`` categories or more out of the first side."""
        from scipy import stats

        if self._law is None:
            return float(stats.norm.sf((value - 0.5 - self._mean) / np.sqrt(self._variance)))
        start = int(np.ceil(value))
        return float(min(1.0, self._law[start:].sum())) if start < len(self._law) else 0.0


class CategoricalDataMetricsScan(template.RegistryMetricScan):
    SCAN_NAME = "scan_categorical_data_metrics"
    SCAN_TYPE = SnapshotScanType.DATA_ISSUES
    DESCRIPTION = (
        "Scan for categorical data issues. This scan analyzes categorical features in the dataset for issues "
        "such as missing categories."
    )
    SCAN_KIND = "categorical data"
    REPORTED_INTERVAL = (0, 1)
    FUNCTIONS_PARAMETER = "categorical_data_metric_functions"
    # The new values of a continuous column are no categories: nearly every row of one holds a value
    # the other dataset lacks.
    FEATURES_READ = CATEGORICAL_ONLY

    @classmethod
    def execute(
        cls, *, snapshot: Any,
        thresholds: Optional[Mapping[str, Interval]] = GapsUnderTest.thresholds,
        ignore_lower_threshold: bool = GapsUnderTest.ignore_lower_threshold,
        ignore_upper_threshold: bool = GapsUnderTest.ignore_upper_threshold,
        features: Optional[Sequence[str]],
        metric_filter: Optional[Sequence[str]] = GapsUnderTest.metric_filter,
        positive_outcome_label: Any = NOT_GIVEN, negative_outcome_label: Any = NOT_GIVEN,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT, **kwargs: Any,
    ) -> ScanResult:
        return cls.run(
            snapshot, thresholds, ignore_lower_threshold, ignore_upper_threshold, features, metric_filter, issue_storage_limit
        )

    test_metrics = template.member_test_metrics((0.0, 1.0))

    @classmethod
    def further_reported_parameters(cls) -> Dict[str, Any]:
        return {"features": None, "comparison_dataset": None}

    @classmethod
    def registry(cls) -> List[Callable[..., Any]]:
        return CATEGORICAL_DATA_METRICS_REGISTRY

    @classmethod
    def default_features(cls, dataset: Any) -> List[str]:
        return list(dataset.categorical_features)

    @staticmethod
    def calculate_metrics(
        snapshot: Any,
        features: Sequence[str],
        categorical_data_metric_functions: Sequence[Callable[..., Any]],
        log: logging.Logger,
        **kwargs: Any,
    ) -> template.CalculatedMetrics:
        calculated = template.calculate_metrics(snapshot, features, categorical_data_metric_functions, log,
                                                "Categorical data metric '", True, **kwargs)
        name = missing_categories.__name__
        for feature, metrics in calculated.items():
            record = metrics.get(name)
            if record is None or not isinstance(record.value, (int, np.integer)) or isinstance(record.value, bool):
                continue
            base = whole_column(snapshot.dataset, feature)
            comparison = whole_column(snapshot.comparison_dataset, feature)
            metrics[name] = record._replace(value=_Counted(record.value, lambda b=base, c=comparison:
                                                           new_categories_null(b, c)))
        return calculated
