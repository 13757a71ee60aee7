"""Bias metrics: how a model's predictions treat a set of rows."""

from __future__ import annotations

import math
from typing import Any, Optional

import numpy as np
import pandas as pd

from ovix_vantrel.core.datasets.split_candidates import sorted_categories
from ovix_vantrel.core.metrics._family import MetricFamily, MetricRecord, as_vector, equal_elements, share
from ovix_vantrel.core.metrics.accuracy import true_neg_rate, true_pos_rate
from ovix_vantrel.core.metrics.utils import with_handler

NUMBER_OF_NEAREST_NEIGHBORS = 10


class BiasMetric(MetricRecord[float]):
    __slots__ = ()


_family = MetricFamily("BIAS_METRICS", BiasMetric)
(BIAS_METRICS_REGISTRY, __BIAS_METRIC_HANDLER_REGISTRY, proxy_bias_metric, get_proxy_metric_handler,
 register_bias_metric, bias_metric, reset_bias_metric_registry) = _family.names()


_with_bias_handler = with_handler(get_proxy_function=get_proxy_metric_handler)


@bias_metric
@_with_bias_handler
def demographic_parity(pred: Any, positive_outcome_label: Any = None, **kwargs: Any) -> float:
    """Share of predictions equal to the positive outcome."""
    predictions = as_vector(pred, "pred")
    return share(int(equal_elements(predictions, positive_outcome_label).sum()), len(predictions))


@bias_metric
@_with_bias_handler
def equal_odds_tpr(pred: Any, label: Any, positive_outcome_label: Any = None, **kwargs: Any) -> float:
    """True-positive rate."""
    tpr_res = true_pos_rate(pred=pred, label=label, positive_outcome_label=positive_outcome_label)
    return tpr_res.value


@bias_metric
@_with_bias_handler
def equal_odds_tnr(pred: Any, label: Any, negative_outcome_label: Any = None, **kwargs: Any) -> float:
    """True-negative rate."""
    tnr_res = true_neg_rate(pred=pred, label=label, negative_outcome_label=negative_outcome_label)
    return tnr_res.value


@bias_metric
@_with_bias_handler
def equal_opportunity(pred: Any, label: Any, positive_outcome_label: Any = None, **kwargs: Any) -> float:
    """True-positive rate."""
    tpr_res = true_pos_rate(pred=pred, label=label, positive_outcome_label=positive_outcome_label)
    return tpr_res.value


def _neighbour_lists(features: np.ndarray) -> np.ndarray:
    """Row numbers of each row's nearest rows (itself normally first) in standardised feature space."""
    from sklearn.neighbors import NearestNeighbors
    from sklearn.preprocessing import StandardScaler

    scaled = StandardScaler().fit_transform(features)
    # A missing value sits at its column's mean, so it neither attracts nor repels neighbours.
    scaled = np.nan_to_num(scaled, nan=0.0)
    index = NearestNeighbors(n_neighbors=NUMBER_OF_NEAREST_NEIGHBORS, algorithm="ball_tree").fit(scaled)
    return index.kneighbors(scaled, return_distance=False)


def _numeric_column(column: pd.Series) -> Optional[np.ndarray]:
    """The column as floats, or None when it holds text or other values that have no distance."""
    if pd.api.types.is_bool_dtype(column) or pd.api.types.is_numeric_dtype(column):
        values = column.to_numpy(dtype=np.float64, na_value=np.nan)
    else:
        try:
            values = pd.to_numeric(column, errors="raise").to_numpy(dtype=np.float64, na_value=np.nan)
        except (TypeError, ValueError):
            return None
    return None if np.isnan(values).all() else values


def numeric_feature_rows(data: Any) -> np.ndarray:
    rows = np.asarray(data) if not isinstance(data, pd.DataFrame) else None
    if rows is not None and rows.ndim == 0:
        raise ValueError(f"data: expected a table with one row per prediction, got {type(data).__name__}")
    if rows is not None and rows.dtype.kind in "biuf":
        return rows.reshape(-1, 1) if rows.ndim == 1 else rows
    if rows is not None and len(rows) == 0:
        return np.empty((0, 0))  # a group without rows: no neighbourhoods
    # Feature tables of real datasets mix text categories with numbers; text has no distance, so the
    # neighbourhoods are those of the numeric columns.
    frame = data if isinstance(data, pd.DataFrame) else pd.DataFrame(rows.reshape(len(rows), -1))
    columns = [values for values in (_numeric_column(frame[name]) for name in frame.columns) if values is not None]
    if not columns:
        return np.empty((len(frame), 0))
    return np.column_stack(columns)


def prediction_numbers(pred: Any, positive_outcome_label: Any) -> np.ndarray:
    """Predictions as numbers: numeric ones as they are; labels such as "yes"/"no" as 1 for the
    positive outcome and 0 for any other, or, without a positive outcome among them, as their
    positions among the sorted labels (0/1 for two labels)."""
    values = np.asarray(pred)
    try:
        return values.astype(np.float64)
    except (TypeError, ValueError):
        pass
    if positive_outcome_label is not None:
        positive = equal_elements(values, positive_outcome_label)
        if positive.any():
            return positive.astype(np.float64)
    codes = {label: float(position) for position, label in enumerate(sorted_categories(pd.unique(values)))}
    return np.array([codes.get(value, math.nan) for value in values.tolist()], dtype=np.float64)


@bias_metric
@_with_bias_handler
def individual_fairness(data: Any, pred: Any, positive_outcome_label: Any = None, **kwargs: Any) -> float:
    """1 minus the mean distance of each prediction from the mean prediction of its neighbourhood;
    predicted labels that are not numbers count 1 for the positive outcome and 0 otherwise."""
    return neighbourhood_consistency(numeric_feature_rows(data), prediction_numbers(pred, positive_outcome_label))


def neighbourhood_consistency(features: np.ndarray, predictions: np.ndarray) -> float:
    """Individual fairness of predictions given the rows' numeric features (a missing value is NaN):
    1 minus the mean distance of each prediction from the mean prediction of its neighbourhood; NaN
    with fewer rows than a neighbourhood or no feature."""
    if len(features) < NUMBER_OF_NEAREST_NEIGHBORS or features.shape[1] == 0:
        return math.nan
    neighbours = _neighbour_lists(features)
    consistency = np.abs(predictions - predictions[neighbours].mean(axis=1))
    return float(1.0 - consistency.mean())


@bias_metric
@_with_bias_handler
def individual_fairness_cf(
    pred: Any = None,
    data: Any = None,
    protected: Any = None,
    privileged: Any = None,
    unprivileged: Any = None,
    positive_outcome_label: Any = None,
    negative_outcome_label: Any = None,
    **kwargs: Any,
) -> float:
    """Share of unprivileged rows predicted negative that have a privileged neighbour predicted positive."""
    features = numeric_feature_rows(data)
    if len(features) < NUMBER_OF_NEAREST_NEIGHBORS or features.shape[1] == 0:
        return math.nan
    predictions = as_vector(pred, "pred")
    groups = as_vector(protected, "protected")
    neighbours = _neighbour_lists(features)
    selected = equal_elements(predictions, negative_outcome_label) & equal_elements(groups, unprivileged)
    if not selected.any():
        return math.nan
    counterpart = equal_elements(groups, privileged) & equal_elements(predictions, positive_outcome_label)
    has_counterfactual_instance = counterpart[neighbours[selected]].sum(axis=1) > 0
    return float(has_counterfactual_instance.mean())


_family.take_baseline()
__final_metric_counts = _family.final_counts
