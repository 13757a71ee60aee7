"""The built-in model metrics that are a share of counted rows, for the metric tree's class sweeps.

Accuracy, the true-positive and true-negative rates and demographic parity each count some rows of a
set (the numerator) among others (the denominator). Each row falls in one of three classes fixed for
the whole tree: outside the denominator, in it but not counted, counted. The counts of those classes
on a side give the metric's value there, the same number the metric computes from the side's rows;
with the protected groups added to the classes they give the gap between the groups as well.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, Optional

import numpy as np

from ovix_vantrel.core.calculation_handlers import get_calculation_handler
from ovix_vantrel.core.metrics._family import equal_elements, share
from ovix_vantrel.core.metrics.accuracy import metrics as accuracy_family
from ovix_vantrel.core.metrics.bias import metrics as bias_family
from ovix_vantrel.core.metrics.metrics import _group_mask

OUTSIDE, UNCOUNTED, COUNTED = 0, 1, 2
RATE_CLASSES = 3
# Rate class + RATE_CLASSES * (in the privileged group + 2 * in the unprivileged group): the groups
# may overlap, so each row says for both whether it belongs.
GAP_CLASSES = 4 * RATE_CLASSES


def _accuracy_rows(pred: np.ndarray, label: np.ndarray, settings: Dict[str, Any]):
    return np.ones(len(pred), dtype=bool), equal_elements(pred, label)


def _outcome_rows(outcome_key: str) -> Callable[..., Any]:
    def rows(pred: np.ndarray, label: np.ndarray, settings: Dict[str, Any]):
        with_outcome = equal_elements(label, settings.get(outcome_key))
        return with_outcome, equal_elements(pred, label) & with_outcome

    return rows


def _parity_rows(pred: np.ndarray, label: np.ndarray, settings: Dict[str, Any]):
    return np.ones(len(pred), dtype=bool), equal_elements(pred, settings.get("positive_outcome_label"))


_POSITIVE, _NEGATIVE = _outcome_rows("positive_outcome_label"), _outcome_rows("negative_outcome_label")

# Each metric with its family's handler lookup, which a back-end's own version of it would answer.
_COUNTED = {
    id(accuracy_family.accuracy): (_accuracy_rows, accuracy_family.get_proxy_metric_handler),
    id(accuracy_family.true_pos_rate): (_POSITIVE, accuracy_family.get_proxy_metric_handler),
    id(accuracy_family.true_neg_rate): (_NEGATIVE, accuracy_family.get_proxy_metric_handler),
    id(bias_family.demographic_parity): (_parity_rows, bias_family.get_proxy_metric_handler),
    id(bias_family.equal_odds_tpr): (_POSITIVE, bias_family.get_proxy_metric_handler),
    id(bias_family.equal_opportunity): (_POSITIVE, bias_family.get_proxy_metric_handler),
    id(bias_family.equal_odds_tnr): (_NEGATIVE, bias_family.get_proxy_metric_handler),
}
# The accuracy-family metrics that the rate metrics of the bias family call on their rows.
_INNER = ("true_pos_rate", "true_neg_rate")


def _handled(metric: Callable[..., Any], lookup: Callable[[str, Any], Any]) -> bool:
    """Whether a handler takes over the metric (or what it calls) for the arrays the tree passes."""
    name = metric.__name__
    if lookup(name, np.ndarray) is not None:
        return True
    return any(accuracy_family.get_proxy_metric_handler(inner, np.ndarray) is not None for inner in _INNER)


class CountedMetric:
    """One counted metric over the rows of a tree: the class of every row, and a side's score from the
    counts of its classes."""

    def __init__(self, classes: np.ndarray, n_classes: int, gap: Optional[str]):
        self.classes = classes
        self.n_classes = n_classes
        self.gap = gap  # None: the metric itself; "signed": privileged - unprivileged; "size": its size

    def score(self, counts: np.ndarray) -> float:
        if self.gap is None:
            return _rate(counts)
        by_group = counts.reshape(4, RATE_CLASSES)
        privileged = _rate(by_group[1] + by_group[3])
        unprivileged = _rate(by_group[2] + by_group[3])
        difference = privileged - unprivileged
        return abs(difference) if self.gap == "size" else difference


def _rate(counts: np.ndarray) -> float:
    counted = int(counts[COUNTED])
    return share(counted, int(counts[UNCOUNTED]) + counted)


def counted_metric(
    metric: Callable[..., Any], pred: np.ndarray, label: np.ndarray, settings: Dict[str, Any],
    protected: Optional[np.ndarray] = None, gap: Optional[str] = None,
) -> Optional[CountedMetric]:
    """The counted form of ``metric`` over these rows, or None when the metric is not one of them (or a
    handler computes it, or the inputs are ones the metric would treat otherwise than row by row).

    ``settings`` holds the outcome labels and groups handed to the metric; ``gap`` scores the difference
    between the groups of ``protected`` ("signed") or its size ("size")."""
    found = _COUNTED.get(id(metric))
    if found is None or _handled(metric, found[1]):
        return None
    rows_of, _ = found
    if pred.ndim != 1 or label.ndim != 1 or len(pred) != len(label):
        return None
    if any(np.ndim(settings.get(key)) != 0 for key in ("positive_outcome_label", "negative_outcome_label")):
        return None  # a list of labels would be broadcast against the rows, not compared with each
    denominator, counted = rows_of(pred, label, settings)
    classes = np.where(counted & denominator, COUNTED, np.where(denominator, UNCOUNTED, OUTSIDE)).astype(np.int64)
    if gap is None:
        return CountedMetric(classes, RATE_CLASSES, None)
    if protected is None or protected.ndim != 1 or len(protected) != len(pred):
        return None
    if get_calculation_handler("metric_diff", np.ndarray) is not None:
        return None
    privileged = _group_mask(protected, settings.get("privileged"))
    unprivileged = _group_mask(protected, settings.get("unprivileged"))
    groups = privileged.astype(np.int64) + 2 * unprivileged.astype(np.int64)
    return CountedMetric(classes + RATE_CLASSES * groups, GAP_CLASSES, gap)
