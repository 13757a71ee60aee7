"""The keywords that the embeddings, recommender and time-series scans pass on to their pipelines
beyond their own parameters, declared so that editors and type checkers know them; the scans
refuse any other keyword by name before they start, since a misspelt one would change nothing."""

from __future__ import annotations

from typing import Any, List, Mapping, Tuple, TypedDict

Threshold = Tuple[float, float]

# A recommendation or engagement score at or above it counts as relevant in the recommender scan.
RELEVANCE_THRESHOLD = 4.0


class RecommenderScanOptions(TypedDict, total=False):
    """The recommender accuracy scan's further keywords: the intervals per metric, the metrics tested,
    the sides left untested, and the test period (``pred_test``, ``label_test``) that the drift
    metrics compare the scores with."""

    metric_thresholds: Mapping[str, Threshold]
    metric_filter: List[str]
    ignore_lower_threshold: bool
    ignore_upper_threshold: bool
    pred_test: Any
    label_test: Any


class EmbeddingsScanOptions(TypedDict, total=False):
    """The embeddings drift scan's further keywords: the interval of every metric and those per metric."""

    threshold_interval: Threshold
    metric_thresholds: Mapping[str, Threshold]


class TimeseriesProfileOptions(TypedDict, total=False):
    """The time-series profiles' own settings: the season's length, the lags of the autocorrelations and of
    the residual test, the autocorrelation peak height, and the outlier rule and its z-score bound."""

    period: int
    nlags: int
    threshold: float
    method: str
    z_threshold: float
    lags: int
