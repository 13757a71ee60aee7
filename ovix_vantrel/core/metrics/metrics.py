"""A metric compared between the privileged and the unprivileged group of a protected attribute."""

from __future__ import annotations

import math
from typing import Any, Callable, Dict, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core.calculation_handlers import get_calculation_handler

__all__ = ["metric_diff", "metric_protected", "predictions_changed"]

# Counterfactual fairness has no value per group: comparing its groups means nothing.
_NO_GROUP_VALUE = "individual_fairness_cf"


def _group_mask(protected: Any, group: Any) -> np.ndarray:
    values = group if isinstance(group, (list, tuple, set, frozenset, np.ndarray, pd.Series, pd.Index)) else [group]
    return np.asarray(pd.Series(np.asarray(protected, dtype=object)).isin(list(values)), dtype=bool)


def _select(values: Any, mask: np.ndarray) -> Any:
    if isinstance(values, (pd.Series, pd.DataFrame)):
        return values[mask]
    return np.asarray(values)[mask]


def _group_value(metric: Callable[..., Any], pred: Any, label: Any, protected: Any, data: Any, group: Any,
                 positive_outcome_label: Any, negative_outcome_label: Any) -> float:
    mask = _group_mask(protected, group)
    arguments = {
        "pred": _select(pred, mask),
        "label": _select(label, mask),
        "positive_outcome_label": positive_outcome_label,
        "negative_outcome_label": negative_outcome_label,
    }
    if data is not None:
        arguments["data"] = _select(data, mask)
    return metric(**arguments).value


def _group_values(metric, pred, label, protected, data, privileged, unprivileged,
                  positive_outcome_label, negative_outcome_label) -> Tuple[float, float]:
    return tuple(
        _group_value(metric, pred, label, protected, data, group, positive_outcome_label, negative_outcome_label)
        for group in (privileged, unprivileged)
    )


def metric_diff(
    metric: Any = None,
    pred: Any = None,
    label: Any = None,
    protected: Any = None,
    data: Any = None,
    privileged: Any = None,
    unprivileged: Any = None,
    positive_outcome_label: Any = None,
    negative_outcome_label: Any = None,
    *args: Any,
    **kwargs: Any,
) -> Dict[str, float]:
    """The privileged group's metric value minus the unprivileged group's, under the metric's name."""
    name = metric.__name__
    if name == _NO_GROUP_VALUE:
        return {name: math.nan}
    handler = get_calculation_handler("metric_diff", type(data) if data is not None else type(pred))
    if handler is not None:
        return {
            name: handler(
                *args,
                metric=metric,
                pred=pred,
                label=label,
                protected=protected,
                data=data,
                privileged=privileged,
                unprivileged=unprivileged,
                positive_outcome_label=positive_outcome_label,
                negative_outcome_label=negative_outcome_label,
                **kwargs,
            )
        }
    privileged_value, unprivileged_value = _group_values(
        metric, pred, label, protected, data, privileged, unprivileged, positive_outcome_label, negative_outcome_label
    )
    # A plain difference: an unprivileged value of 0 is a value like any other, and only a
    # value that could not be computed makes the difference not computable.
    return {name: _as_number(privileged_value) - _as_number(unprivileged_value)}


def _as_number(value: Any) -> float:
    return math.nan if value is None else float(value)


def metric_protected(
    metric: Any,
    pred: Any = None,
    label: Any = None,
    protected: Any = None,
    data: Any = None,
    privileged: Any = None,
    unprivileged: Any = None,
    positive_outcome_label: Any = None,
    negative_outcome_label: Any = None,
    *args: Any,
    **kwargs: Any,
) -> Dict[str, Tuple[str, float, str, float]]:
    """Both groups' metric values side by side, under the metric's name."""
    name = metric.__name__
    if name == _NO_GROUP_VALUE:
        return {name: ("privileged", math.nan, "unprivileged", math.nan)}
    privileged_value, unprivileged_value = _group_values(
        metric, pred, label, protected, data, privileged, unprivileged, positive_outcome_label, negative_outcome_label
    )
    return {name: ("privileged", privileged_value, "unprivileged", unprivileged_value)}


def predictions_changed(predi: Any, predf: Any, positive_outcome_label: Any, negative_outcome_label: Any) -> Dict[str, int]:
    """How many predicted outcomes flipped between the initial and the final predictions."""
    initial, final = np.asarray(predi), np.asarray(predf)
    if initial.shape != final.shape:
        raise ValueError(f"predi and predf must have the same length, got {len(initial)} and {len(final)}")
    initial_positive, final_positive = initial == positive_outcome_label, final == positive_outcome_label
    initial_negative, final_negative = initial == negative_outcome_label, final == negative_outcome_label
    pos_changed = int(np.count_nonzero(initial_positive & final_negative))
    neg_changed = int(np.count_nonzero(initial_negative & final_positive))
    return {
        "pos_outcome_changed": pos_changed,
        "neg_outcome_changed": neg_changed,
        "all_outcome_changed": pos_changed + neg_changed,
        "count_all_pos_changed": int(np.count_nonzero(final_positive)) - int(np.count_nonzero(initial_positive)),
        "count_all_neg_changed": int(np.count_nonzero(final_negative)) - int(np.count_nonzero(initial_negative)),
    }
