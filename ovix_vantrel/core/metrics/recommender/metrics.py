"""Recommender metric family: its record, registry, handler table and the fourteen built-in metrics.

The built-ins join the registry here, ahead of any user metric. Ranking and within-list
similarity run per user in the native core; personalisation works from the sum of the users'
normalised profiles, so it never holds a users x users matrix."""

from __future__ import annotations

import math
import numbers
from typing import Any, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel._native import ranking as _kernels
from ovix_vantrel.core.metrics._family import MetricFamily, MetricRecord
from ovix_vantrel.core.metrics.utils import with_handler
from ovix_vantrel.core.pipelines._modality_steps import row_count


class RecommenderMetric(MetricRecord[float]):
    __slots__ = ()


_family = MetricFamily("RECOMMENDER_METRICS", RecommenderMetric)
(RECOMMENDER_METRICS_REGISTRY, __RECOMMENDATION_METRIC_HANDLER_REGISTRY, proxy_recommender_metric,
 get_proxy_metric_handler, register_recommender_metric, recommender_metric,
 reset_recommender_metric_registry) = _family.names()


_with_recommender_handler = with_handler(get_proxy_function=get_proxy_metric_handler, enforce_type=pd.DataFrame)

# How many of a user's best-scored items the ranking and diversity metrics look at.
TOP_K = 3

_FRAMES_MESSAGE = "pred and label must be pandas dataframes."
_METADATA_MESSAGE = "pred and item_metadata must be pandas dataframes."


def checked_k(k: Any) -> int:
    """``k`` as the positive whole number of items a list holds; ValueError naming it otherwise."""
    whole = isinstance(k, numbers.Integral) and not isinstance(k, bool)
    if not whole or k < 1:
        raise ValueError(f"k: expected a positive whole number of items per user, got {k!r}")
    return int(k)


def checked_threshold(relevance_threshold: Any) -> float:
    """The relevance threshold as a finite number; ValueError naming it otherwise."""
    if (isinstance(relevance_threshold, bool) or not isinstance(relevance_threshold, numbers.Real)
            or not math.isfinite(relevance_threshold)):
        raise ValueError(f"relevance_threshold: expected a finite score, got {relevance_threshold!r}")
    return float(relevance_threshold)


def check_scan_arguments(pred: Any, k: Any, relevance_threshold: Any) -> None:
    """What a scan of the metrics refuses before anything runs: no recommended row to measure, a
    ``k`` that is no positive whole number, a threshold that is no finite number."""
    checked_k(k)
    checked_threshold(relevance_threshold)
    if row_count(pred) == 0:
        raise ValueError("recommendation scores: the dataset holds no recommended row to measure")


def _get_score_column(df: pd.DataFrame, user_col: str, item_col: str) -> str:
    for column in df.columns:
        if column != user_col and column != item_col:
            return column
    raise ValueError(
        "DataFrame must contain at least one column that is not a user or item column to be used as the score column."
    )


def _scores(df: pd.DataFrame, score_col: str) -> np.ndarray:
    return df[score_col].to_numpy(dtype=np.float64, na_value=np.nan)


def _get_binary_positives(df: pd.DataFrame, score_col: str, threshold: float) -> np.ndarray:
    return _scores(df, score_col) >= checked_threshold(threshold)


def _mean(values: np.ndarray) -> float:
    """Mean skipping NaN; NaN when nothing is left."""
    kept = values[~np.isnan(values)]
    return float(kept.mean()) if kept.size else math.nan


def _require_frames(first: Any, second: Any, message: str, exact: bool = False) -> None:
    check = (lambda v: type(v) is pd.DataFrame) if exact else (lambda v: isinstance(v, pd.DataFrame))
    if not check(first) or not check(second):
        raise TypeError(message)


# ---- precision, recall and F1: rows pair by position ------------------------------------------


def _confusion(pred: Any, label: Any, relevance_threshold: float, user_col: str,
               item_col: str) -> Tuple[int, int, int]:
    _require_frames(pred, label, _FRAMES_MESSAGE)
    pred_col = _get_score_column(df=pred, user_col=user_col, item_col=item_col)
    label_col = _get_score_column(df=label, user_col=user_col, item_col=item_col)
    predicted = _get_binary_positives(df=pred, score_col=pred_col, threshold=relevance_threshold)
    actual = _get_binary_positives(df=label, score_col=label_col, threshold=relevance_threshold)
    return int(np.sum(predicted & actual)), int(predicted.sum()), int(actual.sum())


def _ratio(numerator: int, denominator: int) -> float:
    return numerator / denominator if denominator else math.nan


@recommender_metric
@_with_recommender_handler
def precision(pred: pd.DataFrame, label: pd.DataFrame, relevance_threshold: float = 0.5,
              user_col: str = "user_id", item_col: str = "item_id", **kwargs: Any) -> float:
    true_positives, predicted, _ = _confusion(pred, label, relevance_threshold, user_col, item_col)
    return _ratio(true_positives, predicted)


@recommender_metric
@_with_recommender_handler
def recall_score(pred: pd.DataFrame, label: pd.DataFrame, relevance_threshold: float = 0.5,
                 user_col: str = "user_id", item_col: str = "item_id", **kwargs: Any) -> float:
    true_positives, _, actual = _confusion(pred, label, relevance_threshold, user_col, item_col)
    return _ratio(true_positives, actual)


@recommender_metric
@_with_recommender_handler
def f1_score(pred: pd.DataFrame, label: pd.DataFrame, relevance_threshold: float = 0.5,
             user_col: str = "user_id", item_col: str = "item_id", **kwargs: Any) -> float:
    true_positives, predicted, actual = _confusion(pred, label, relevance_threshold, user_col, item_col)
    p, r = _ratio(true_positives, predicted), _ratio(true_positives, actual)
    if math.isnan(p) or math.isnan(r) or p + r == 0:
        return math.nan
    return 2 * (p * r / (p + r))


# ---- ranking at k: a left join on (user, item), then per-user lists in the native core --------


def _codes(values: np.ndarray) -> Tuple[np.ndarray, int]:
    """Dense codes of the values and how many codes there are; integers of a compact range are
    their own codes (less the smallest), anything else is factorised."""
    if values.dtype.kind in "iu" and values.size:
        low, high = int(values.min()), int(values.max())
        if high - low < 4 * values.size + 1024:
            return values.astype(np.int64) - low, high - low + 1
    codes, uniques = pd.factorize(values, use_na_sentinel=False)
    return codes.astype(np.int64, copy=False), len(uniques)


def _ranking(pred: Any, label: Any, k: int, threshold: float, user_col: str,
             item_col: str) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per-user AP@k, recall@k and NDCG of the predictions left-joined with the labels on (user,
    item); the join and the ranking run per user in the native core. AP@k and recall@k are NaN only
    for a user without a relevant label item: a user with relevant items but no hit scores 0."""
    _require_frames(pred, label, _FRAMES_MESSAGE, exact=True)
    pred_col = _get_score_column(df=pred, user_col=user_col, item_col=item_col)
    label_col = _get_score_column(df=label, user_col=user_col, item_col=item_col)
    n = len(pred)
    users, n_users = _codes(np.concatenate([pred[user_col].to_numpy(), label[user_col].to_numpy()]))
    items, _ = _codes(np.concatenate([pred[item_col].to_numpy(), label[item_col].to_numpy()]))
    return _kernels.ranking_at_k(users[:n], items[:n], _scores(pred, pred_col), users[n:], items[n:],
                                 _scores(label, label_col), n_users, checked_k(k), checked_threshold(threshold))


@recommender_metric
@_with_recommender_handler
def map_at_k(pred: pd.DataFrame, label: pd.DataFrame, k: int = TOP_K, relevance_threshold: float = 0.5,
             user_col: str = "user_id", item_col: str = "item_id", **kwargs: Any) -> float:
    """Mean over the users with a relevant label item of AP@k: the precision at each hit of the
    user's k best-scored predictions, summed and divided by min(relevant items, k). A listed item is a
    hit only when both its label score and its predicted score reach ``relevance_threshold``: a
    top-k item predicted below the threshold was not recommended as relevant."""
    return _mean(_ranking(pred, label, k, relevance_threshold, user_col, item_col)[0])


@recommender_metric
@_with_recommender_handler
def mar_at_k(pred: pd.DataFrame, label: pd.DataFrame, k: int = TOP_K, relevance_threshold: float = 0.5,
             user_col: str = "user_id", item_col: str = "item_id", **kwargs: Any) -> float:
    """Mean over the users with a relevant label item of recall@k: the hits among the user's k
    best-scored predictions over the user's relevant items. A listed item is a hit only when both its
    label score and its predicted score reach ``relevance_threshold``."""
    return _mean(_ranking(pred, label, k, relevance_threshold, user_col, item_col)[1])


@recommender_metric
@_with_recommender_handler
def ndcg(pred: pd.DataFrame, label: pd.DataFrame, k: int = TOP_K, user_col: str = "user_id",
         item_col: str = "item_id", **kwargs: Any) -> float:
    # The threshold plays no part in the gains; any value serves the kernel.
    return _mean(_ranking(pred, label, k, 0.5, user_col, item_col)[2])


# ---- rating errors: rows pair by position ----------------------------------------------------


def _differences(pred: Any, label: Any, user_col: str, item_col: str) -> np.ndarray:
    _require_frames(pred, label, _FRAMES_MESSAGE)
    pred_col = _get_score_column(df=pred, user_col=user_col, item_col=item_col)
    label_col = _get_score_column(df=label, user_col=user_col, item_col=item_col)
    return _scores(pred, pred_col) - _scores(label, label_col)


@recommender_metric
@_with_recommender_handler
def mae(pred: pd.DataFrame, label: pd.DataFrame, user_col: str = "user_id", item_col: str = "item_id",
        **kwargs: Any) -> float:
    return _mean(np.abs(_differences(pred, label, user_col, item_col)))


@recommender_metric
@_with_recommender_handler
def rmse(pred: pd.DataFrame, label: pd.DataFrame, user_col: str = "user_id", item_col: str = "item_id",
         **kwargs: Any) -> float:
    return math.sqrt(_mean(_differences(pred, label, user_col, item_col) ** 2))


# ---- catalogue and diversity -----------------------------------------------------------------


@recommender_metric
@_with_recommender_handler
def coverage(pred: pd.DataFrame, relevance_threshold: float = 0.5, user_col: str = "user_id",
             item_col: str = "item_id", **kwargs: Any) -> float:
    if not isinstance(pred, pd.DataFrame):
        raise TypeError("pred must be a pandas dataframes.")
    pred_col = _get_score_column(df=pred, user_col=user_col, item_col=item_col)
    if len(pred) == 0:
        return math.nan
    items = pred[item_col]
    covered = items[_get_binary_positives(df=pred, score_col=pred_col, threshold=relevance_threshold)]
    return covered.nunique(dropna=False) / items.nunique(dropna=False)


def _joined_lists(pred: pd.DataFrame, item_metadata: pd.DataFrame, k: int, user_col: str,
                  item_col: str) -> Tuple[pd.DataFrame, int]:
    """Each user's k best-scored rows left-joined with the item metadata, users contiguous,
    with each row's user code ("__user"), list row ("__row") and predicted score ("__score")."""
    pred_col = _get_score_column(df=pred, user_col=user_col, item_col=item_col)
    scores = _scores(pred, pred_col)
    user_codes, n_users = _codes(pred[user_col].to_numpy())
    rows, offsets = _kernels.top_k(user_codes, scores, n_users, checked_k(k))
    lists = pd.DataFrame({
        "__user": np.repeat(np.arange(n_users, dtype=np.int64), np.diff(offsets)),
        "__row": np.arange(len(rows)),
        "__score": scores[rows],
        item_col: pred[item_col].to_numpy()[rows],
    })
    # A left join keeps the left rows' order, so each user's rows stay together.
    return lists.merge(item_metadata, on=item_col, how="left"), n_users


@recommender_metric
@_with_recommender_handler
def personalisation(pred: pd.DataFrame, item_metadata: pd.DataFrame, k: int = TOP_K, user_col: str = "user_id",
                    item_col: str = "item_id", **kwargs: Any) -> float:
    _require_frames(pred, item_metadata, _METADATA_MESSAGE)
    _get_score_column(df=pred, user_col=user_col, item_col=item_col)
    feature_cols = list(item_metadata.columns)
    try:
        feature_cols.remove(item_col)
    except ValueError as error:
        raise ValueError(f"Item metadata does not contain the index column {item_col}.") from error
    joined, n_users = _joined_lists(pred, item_metadata, k, user_col, item_col)
    users = joined["__user"].to_numpy()
    listed = joined.drop_duplicates("__row")
    # Weights come from each user's listed rows, before the join can repeat one.
    sum_weights = np.bincount(listed["__user"].to_numpy(), weights=np.nan_to_num(listed["__score"].to_numpy()),
                              minlength=n_users)
    with np.errstate(invalid="ignore", divide="ignore"):
        weights = joined["__score"].to_numpy() / sum_weights[users]
        weighted = joined[feature_cols].to_numpy(dtype=np.float64, na_value=np.nan) * weights[:, None]
    weighted = np.nan_to_num(weighted, nan=0.0)
    present = np.unique(users)
    if present.size == 0:
        raise ValueError("personalisation needs at least one recommended row")
    if present.size < 2:
        return math.nan
    starts = np.searchsorted(users, present)
    profiles = np.add.reduceat(weighted, starts, axis=0) if weighted.shape[1] else np.zeros((present.size, 0))
    # Sum of the cosine matrix = |sum of unit profiles|^2; its trace = number of non-zero profiles.
    norms = np.linalg.norm(profiles, axis=1)
    nonzero = norms > 0
    unit_sum = (profiles[nonzero] / norms[nonzero, None]).sum(axis=0)
    n = float(present.size)
    similarity_sum = float(unit_sum @ unit_sum) - float(nonzero.sum())
    return 1.0 - similarity_sum / (n * (n - 1.0))


@recommender_metric
@_with_recommender_handler
def intra_list_similarity(pred: pd.DataFrame, item_metadata: pd.DataFrame, k: int = TOP_K, user_col: str = "user_id",
                          item_col: str = "item_id", **kwargs: Any) -> float:
    _require_frames(pred, item_metadata, _METADATA_MESSAGE)
    _get_score_column(df=pred, user_col=user_col, item_col=item_col)
    feature_cols = [column for column in item_metadata.columns if column != item_col]
    joined, n_users = _joined_lists(pred, item_metadata, k, user_col, item_col)
    features = np.ascontiguousarray(joined[feature_cols].to_numpy(dtype=np.float64, na_value=np.nan))
    if np.isnan(features).any():
        raise ValueError("Input contains NaN: a recommended item has no metadata or a missing feature value.")
    offsets = np.concatenate([[0], np.cumsum(np.bincount(joined["__user"].to_numpy(), minlength=n_users))])
    return _mean(_kernels.mean_pairwise_cosine(features.reshape(len(joined), len(feature_cols)),
                                               offsets.astype(np.int64)))


# ---- drift between a training and a test period ----------------------------------------------


# The drift metrics take the scores of two periods, rows paired by position: each of `pred`, `label`,
# `pred_test` and `label_test` is a frame of the user and item columns and a score column (as the
# other recommender metrics take them; only the score column is compared), or the scores themselves
# as a series, a list or a one-dimensional array.


def _period_scores(values: Any, name: str, user_col: str, item_col: str) -> np.ndarray:
    if isinstance(values, pd.DataFrame):
        return _scores(values, _get_score_column(df=values, user_col=user_col, item_col=item_col))
    scores = np.asarray(values.to_numpy() if isinstance(values, pd.Series) else values, dtype=np.float64)
    if scores.ndim != 1:
        raise ValueError(f"{name}: expected a frame with a score column or one score per row, got an array of "
                         f"shape {scores.shape}")
    return scores


def _paired(train: np.ndarray, train_name: str, other: np.ndarray, other_name: str) -> None:
    if len(train) != len(other):
        raise ValueError(f"{train_name} and {other_name}: expected one score per row of each, got {len(train)} and "
                         f"{len(other)} rows")


@recommender_metric
@_with_recommender_handler
def concept_drift(pred: pd.DataFrame, label: Any, pred_test: Any, label_test: Any, user_col: str = "user_id",
                  item_col: str = "item_id", **kwargs: Any) -> float:
    """Absolute change of the root mean square error of the predicted scores against the engagement
    scores from the training period (`pred`, `label`) to the test period (`pred_test`, `label_test`)."""
    train, train_label, test, test_label = (
        _period_scores(values, name, user_col, item_col)
        for values, name in ((pred, "pred"), (label, "label"), (pred_test, "pred_test"), (label_test, "label_test")))
    if len(train) == 0 or len(test) == 0:
        return math.nan
    _paired(train, "pred", train_label, "label")
    _paired(test, "pred_test", test_label, "label_test")
    train_rmse = math.sqrt(float(np.mean((train - train_label) ** 2)))
    test_rmse = math.sqrt(float(np.mean((test - test_label) ** 2)))
    return float(abs(test_rmse - train_rmse))


@recommender_metric
@_with_recommender_handler
def prediction_drift(pred: pd.DataFrame, pred_test: Any, user_col: str = "user_id", item_col: str = "item_id",
                     **kwargs: Any) -> float:
    """Mean of the relative changes of the predicted scores' mean and standard deviation from the
    training period (`pred`) to the test period (`pred_test`), rounded to 2 decimals."""
    train = _period_scores(pred, "pred", user_col, item_col)
    test = _period_scores(pred_test, "pred_test", user_col, item_col)
    if len(train) == 0 or len(test) == 0:
        return math.nan
    train_mean, train_std = float(np.mean(train)), float(np.std(train))
    test_mean, test_std = float(np.mean(test)), float(np.std(test))
    # The training mean's size, not its sign, scales the change: negative scores are no smaller.
    mean_drift = abs(train_mean - test_mean) / max(abs(train_mean), 0.000001)
    std_drift = abs(train_std - test_std) / max(train_std, 0.000001)
    return round((mean_drift + std_drift) / 2, 2)


@recommender_metric
@_with_recommender_handler
def reconstruction_loss(pred: pd.DataFrame, pred_test: Any, user_col: str = "user_id", item_col: str = "item_id",
                        **kwargs: Any) -> float:
    """Mean absolute difference of the test period's predicted scores (`pred_test`) from the training
    period's (`pred`) over the rows both hold, paired by position, rounded to 2 decimals."""
    train = _period_scores(pred, "pred", user_col, item_col)
    test = _period_scores(pred_test, "pred_test", user_col, item_col)
    if len(train) == 0 or len(test) == 0:
        return math.nan
    rows = min(len(train), len(test))
    return round(float(np.mean(np.abs(train[:rows] - test[:rows]))), 2)


_family.take_baseline()
