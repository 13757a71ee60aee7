"""Recommender metrics over Spark frames, registered as the recommender family's handlers for both
Spark DataFrame classes.

Every per-row step runs in Spark; only one aggregate row (or one row per time window) reaches the
driver. Every division in a query is guarded, so a zero denominator gives null in either ANSI mode
and the results never depend on the session's setting. Integer and decimal values are read as
doubles before any arithmetic, for the same reason: no 64-bit overflow can fail or wrap a query.
"""

from __future__ import annotations

import math
from functools import reduce
from typing import Any, Callable, List, Optional, Sequence

from pyspark.sql import Column, Row, Window
from pyspark.sql import functions as psf
from pyspark.sql.dataframe import DataFrame as SparkDataframe
from pyspark.sql.types import NumericType

from ovix_vantrel.core.datasets.clauses import Dialect, quote_name
from ovix_vantrel.core.metrics._family import share
from ovix_vantrel.core.metrics.recommender import proxy_recommender_metric
from ovix_vantrel.spark.datasets.conditions import column
from ovix_vantrel.spark.metrics._frames import registered_for_spark_frames

_SCORE_RANK = "score_rank"
_ENGAGEMENT_RANK = "engagement_rank"
_SMALLEST_DENOMINATOR = 1e-10


def _registered(name: str) -> Callable[[Callable], Callable]:
    return registered_for_spark_frames(proxy_recommender_metric, name)


# ---- column expressions ----------------------------------------------------------------------


def _guarded_ratio(numerator: Column, denominator: Column) -> Column:
    """numerator / denominator, null where the denominator is zero or null, in either ANSI mode."""
    return psf.when(denominator != 0, numerator / denominator)


def _number(frame: SparkDataframe, name: str) -> Column:
    """The column, as a double when it holds numbers, so arithmetic on it cannot overflow."""
    field = next((field for field in frame.schema.fields if field.name == name), None)
    if field is not None and isinstance(field.dataType, NumericType):
        return column(name).cast("double")
    return column(name)


def _side(alias: str, name: str) -> Column:
    """Column `name` of the side of a self-join aliased `alias`."""
    return psf.col(f"{alias}.{quote_name(name, Dialect.SPARK_SQL)}")


def _column_sum(columns: Sequence[Column]) -> Column:
    if not columns:
        raise ValueError("A vector needs at least one column.")
    return reduce(lambda left, right: left + right, columns)


def _mynorm(cols: List[Column]) -> Column:
    """Euclidean norm of the vector held in the columns."""
    return psf.sqrt(_column_sum([psf.pow(col, 2) for col in cols]))


def _mydot(a_cols: List[Column], b_cols: List[Column]) -> Column:
    """Dot product of two vectors held in columns, paired by position (up to the shorter list)."""
    return _column_sum([a * b for a, b in zip(a_cols, b_cols)])


def _cos_sim_ps(a_cols: List[Column], b_cols: List[Column]) -> Column:
    """Cosine similarity of two vectors held in columns; null when either vector has norm 0."""
    return _guarded_ratio(_mydot(a_cols, b_cols), _mynorm(a_cols) * _mynorm(b_cols))


def _relevance(value: Column, relevance_threshold: float) -> Column:
    """1 where the value reaches the threshold, else 0 (a null value is not relevant)."""
    return psf.when(value >= psf.lit(relevance_threshold), 1).otherwise(0)


def _ranked(frame: SparkDataframe, user_col: str, order: Column, rank_name: str, k: Any) -> SparkDataframe:
    """The frame's first k rows of each user by descending `order` (nulls last), numbered from 1."""
    window = Window.partitionBy(column(user_col)).orderBy(order.desc_nulls_last())
    return frame.withColumn(rank_name, psf.row_number().over(window)).filter(psf.col(rank_name) <= psf.lit(k))


# ---- shared input checks -----------------------------------------------------------------------


def _check_spark_recommender_columns(pred: SparkDataframe, label: Optional[SparkDataframe], user_col: str,
                                     item_col: str) -> None:
    """The user and item columns must be in the prediction frame and, when given, the label frame."""
    if user_col not in pred.columns:
        raise ValueError(f'Unable to find user column "{user_col}" in predictions.')
    if item_col not in pred.columns:
        raise ValueError(f'Unable to find item column "{item_col}" in predictions.')
    if label is None:
        return
    if user_col not in label.columns:
        raise ValueError(f'Unable to find user column "{user_col}" in labels/ground truth.')
    if item_col not in label.columns:
        raise ValueError(f'Unable to find item column "{item_col}" in labels/ground truth.')


def _spark_value_column(frame: SparkDataframe, user_col: str, item_col: str, *, remove: bool = False) -> str:
    """The frame's first column that is neither the user nor the item column.

    With `remove`, the user and then the item column are taken out of the column list one after the
    other, so a user column equal to the item column fails (`ValueError`) rather than passing.
    """
    if remove:
        names = list(frame.columns)
        names.remove(user_col)
        names.remove(item_col)
    else:
        names = [name for name in frame.columns if name != user_col and name != item_col]
    if not names:
        raise IndexError(f"The frame has no value column besides {user_col!r} and {item_col!r}.")
    return names[0]


def _check_k(k: Any) -> None:
    if k <= 0:
        raise ValueError("k must be a positive number.")


def _metadata_features(item_metadata: Any, item_col: str) -> List[str]:
    if not isinstance(item_metadata, SparkDataframe):
        raise ValueError("metadata is not a dataframe.")
    names = list(item_metadata.columns)
    try:
        names.remove(item_col)
    except ValueError as error:
        raise ValueError(f"Item metadata does not contain the index column {item_col}.") from error
    if not names:
        raise ValueError(f"Item metadata does not contain any columns other than {item_col}.")
    return names


def _float_or_nan(value: Any) -> float:
    return math.nan if value is None else float(value)


def _single_value(frame: SparkDataframe) -> float:
    """The only value of a one-row aggregate, NaN when Spark found nothing to aggregate."""
    row = frame.first()
    return math.nan if row is None else _float_or_nan(row[0])


# ---- relevance: precision, recall and F1 -------------------------------------------------------


def _relevance_totals(pred: SparkDataframe, label: SparkDataframe, relevance_threshold: float, user_col: str,
                      item_col: str, remove: bool) -> Row:
    """(positive predictions, positive labels, correct positives) over the (user, item) pairs of both
    frames, each null when the frames share no pair; one aggregation."""
    _check_spark_recommender_columns(pred, label, user_col, item_col)
    score_col = _spark_value_column(pred, user_col, item_col, remove=remove)
    engagement_col = _spark_value_column(label, user_col, item_col, remove=remove)
    score_relevance = f"{score_col}_relevance"
    engagement_relevance = f"{engagement_col}_erelevance"
    pred_positives = pred.withColumn(score_relevance, _relevance(column(score_col), relevance_threshold)).select(
        column(user_col), column(item_col), column(score_relevance))
    label_positives = label.withColumn(
        engagement_relevance, _relevance(column(engagement_col), relevance_threshold)
    ).select(column(user_col), column(item_col), column(engagement_relevance))
    df_joined = label_positives.join(pred_positives, on=[user_col, item_col], how="inner").select(
        column(score_relevance), column(engagement_relevance))
    both = (column(engagement_relevance) == column(score_relevance)) & (column(score_relevance) == psf.lit(1))
    return df_joined.agg(
        psf.sum(column(score_relevance)).alias("all_positive_predictions"),
        psf.sum(column(engagement_relevance)).alias("all_positive_labels"),
        psf.sum(psf.when(both, 1).otherwise(0)).alias("all_correct_positive_predictions"),
    ).first()


@_registered("precision")
def spark_precision(pred: SparkDataframe, label: SparkDataframe, relevance_threshold: float = 0.5,
                    user_col: str = "user_id", item_col: str = "item_id", **_: Any) -> float:
    """Share of the relevant predictions whose engagement is relevant too, over the (user, item)
    pairs present in both frames; NaN without a relevant prediction."""
    totals = _relevance_totals(pred, label, relevance_threshold, user_col, item_col, remove=False)
    return share(totals["all_correct_positive_predictions"], totals["all_positive_predictions"])


@_registered("recall_score")
def spark_recall_score(pred: SparkDataframe, label: SparkDataframe, relevance_threshold: float = 0.5,
                       user_col: str = "user_id", item_col: str = "item_id", **_: Any) -> float:
    """Share of the relevant engagements that were predicted relevant, over the (user, item) pairs
    present in both frames; NaN without a relevant engagement."""
    totals = _relevance_totals(pred, label, relevance_threshold, user_col, item_col, remove=True)
    return share(totals["all_correct_positive_predictions"], totals["all_positive_labels"])


@_registered("f1_score")
def spark_f1_score(pred: SparkDataframe, label: SparkDataframe, relevance_threshold: float = 0.5,
                   user_col: str = "user_id", item_col: str = "item_id", **_: Any) -> float:
    """Harmonic mean of precision and recall; NaN when either is undefined or both are 0."""
    totals = _relevance_totals(pred, label, relevance_threshold, user_col, item_col, remove=True)
    labels, predictions = totals["all_positive_labels"], totals["all_positive_predictions"]
    if not labels or not predictions:
        return math.nan
    correct = totals["all_correct_positive_predictions"]
    precision, recall = correct / predictions, correct / labels
    if precision + recall == 0:
        return math.nan
    return 2.0 * (precision * recall) / (precision + recall)


# ---- ranking at k: MAP, MAR and NDCG -----------------------------------------------------------


def _ranked_hits(pred: SparkDataframe, label: SparkDataframe, k: int, relevance_threshold: float, user_col: str,
                 item_col: str) -> SparkDataframe:
    """Each user's top k labelled predictions with the hit flag (score and engagement both relevant)
    and the number of hits at their rank or above."""
    _check_k(k)
    _check_spark_recommender_columns(pred, label, user_col, item_col)
    score_col = _spark_value_column(pred, user_col, item_col, remove=True)
    engagement_col = _spark_value_column(label, user_col, item_col, remove=True)
    joined = pred.join(label, on=[user_col, item_col], how="inner").select(
        column(user_col), column(item_col), column(score_col), column(engagement_col))
    top = _ranked(joined, user_col, column(score_col), _SCORE_RANK, k)
    flagged = top.withColumn("correct_relevance", psf.when(
        (column(score_col) >= psf.lit(relevance_threshold)) & (column(engagement_col) >= psf.lit(relevance_threshold)),
        1,
    ).otherwise(0)).select(column(user_col), psf.col("correct_relevance"), psf.col(_SCORE_RANK))
    by_rank = Window.partitionBy(column(user_col)).orderBy(psf.col(_SCORE_RANK))
    return flagged.withColumn("cumulative_correct_relevance", psf.sum("correct_relevance").over(by_rank))


def _relevant_items(label: SparkDataframe, relevance_threshold: float, user_col: str, item_col: str) -> SparkDataframe:
    """Per user with a relevant engagement, the number of distinct items engaged with relevantly."""
    engagement_col = _spark_value_column(label, user_col, item_col, remove=True)
    return (label.filter(column(engagement_col) >= psf.lit(relevance_threshold))
            .groupBy(column(user_col)).agg(psf.countDistinct(column(item_col)).alias("relevant_items")))


def _mean_over_users_with_relevant_items(hits: SparkDataframe, label: SparkDataframe, relevance_threshold: float,
                                         user_col: str, item_col: str, term: Column,
                                         per_user: Callable[[Column, Column], Column]) -> float:
    """Mean over the users with a relevant item of ``per_user(sum of term over the user's hits,
    relevant items)``; a user without a hit in the top k counts 0."""
    sums = (hits.filter(psf.col("correct_relevance") > 0).groupBy(column(user_col))
            .agg(psf.sum(term).alias("hit_sum")))
    users = _relevant_items(label, relevance_threshold, user_col, item_col).join(sums, on=[user_col], how="left")
    values = users.select(per_user(psf.coalesce(psf.col("hit_sum"), psf.lit(0.0)), psf.col("relevant_items"))
                          .alias("per_user"))
    return _single_value(values.agg(psf.mean("per_user")))


@_registered("map_at_k")
def spark_map_at_k(pred: SparkDataframe, label: SparkDataframe, k: int = 3, relevance_threshold: float = 3.5,
                   user_col: str = "user_id", item_col: str = "item_id", **_: Any) -> float:
    """Mean AP@k over the users with a relevant item: the precision at each hit of the top k, summed
    and divided by min(relevant items, k); a user without a hit counts 0. NaN for no such user."""
    hits = _ranked_hits(pred, label, k, relevance_threshold, user_col, item_col)
    precision_at_hit = _guarded_ratio(psf.col("cumulative_correct_relevance"), psf.col(_SCORE_RANK))
    return _mean_over_users_with_relevant_items(
        hits, label, relevance_threshold, user_col, item_col, precision_at_hit,
        lambda total, relevant: total / psf.least(relevant, psf.lit(int(k))))


@_registered("mar_at_k")
def spark_mar_at_k(pred: SparkDataframe, label: SparkDataframe, k: int = 3, relevance_threshold: float = 3.5,
                   user_col: str = "user_id", item_col: str = "item_id", **_: Any) -> float:
    """Mean recall@k over the users with a relevant item: the hits of the top k over the user's
    relevant items; a user without a hit counts 0. NaN for no such user."""
    hits = _ranked_hits(pred, label, k, relevance_threshold, user_col, item_col)
    return _mean_over_users_with_relevant_items(
        hits, label, relevance_threshold, user_col, item_col, psf.col("correct_relevance"),
        lambda total, relevant: total / relevant)


def _discounted_gains(ranked: SparkDataframe, user_col: str, gain: Column, rank_name: str,
                      total_name: str) -> SparkDataframe:
    discounted = gain / psf.log2(psf.col(rank_name) + psf.lit(1.0))
    return ranked.groupBy(column(user_col)).agg(psf.sum(discounted).alias(total_name))


@_registered("ndcg")
def spark_ndcg(pred: SparkDataframe, label: SparkDataframe, k: int = 3, user_col: str = "user_id",
               item_col: str = "item_id", **_: Any) -> float:
    """Mean over users of the discounted engagement of their top k predictions over the best
    possible for their labels (linear gains); users without a defined ratio are left out."""
    _check_k(k)
    _check_spark_recommender_columns(pred, label, user_col, item_col)
    score_col = _spark_value_column(pred, user_col, item_col, remove=True)
    engagement_col = _spark_value_column(label, user_col, item_col, remove=True)
    predicted = pred.join(label, on=[user_col, item_col], how="left").select(
        column(user_col), column(item_col), _number(label, engagement_col).alias("__gain"), column(score_col))
    dcg = _discounted_gains(_ranked(predicted, user_col, column(score_col), _SCORE_RANK, k), user_col,
                            psf.col("__gain"), _SCORE_RANK, "dcg")
    ideal = label.select(column(user_col), column(item_col), _number(label, engagement_col).alias("__gain"))
    idcg = _discounted_gains(_ranked(ideal, user_col, psf.col("__gain"), _ENGAGEMENT_RANK, k), user_col,
                             psf.col("__gain"), _ENGAGEMENT_RANK, "idcg")
    ratios = dcg.join(idcg, on=[user_col], how="left").withColumn(
        "ndcg", _guarded_ratio(psf.col("dcg"), psf.col("idcg")))
    return _single_value(ratios.agg(psf.mean("ndcg").alias("mean_ndcg")))


# ---- rating errors: MAE and RMSE ---------------------------------------------------------------


def _mean_error(pred: SparkDataframe, label: SparkDataframe, user_col: str, item_col: str, squared: bool) -> float:
    _check_spark_recommender_columns(pred, label, user_col, item_col)
    score_col = _spark_value_column(pred, user_col, item_col)
    engagement_col = _spark_value_column(label, user_col, item_col)
    joined = label.join(pred, on=[user_col, item_col], how="inner").select(
        _number(pred, score_col).alias("__score"), _number(label, engagement_col).alias("__engagement"))
    difference = psf.col("__engagement") - psf.col("__score")
    error = psf.pow(difference, 2.0) if squared else psf.abs(difference)
    return _single_value(joined.agg(psf.mean(error)))


@_registered("mae")
def spark_mae(pred: SparkDataframe, label: SparkDataframe, user_col: str = "user_id", item_col: str = "item_id",
              **_: Any) -> float:
    """Mean absolute difference of engagement and score over the (user, item) pairs of both frames."""
    return _mean_error(pred, label, user_col, item_col, squared=False)


@_registered("rmse")
def spark_rmse(pred: SparkDataframe, label: SparkDataframe, user_col: str = "user_id", item_col: str = "item_id",
               **_: Any) -> float:
    """Root mean squared difference of engagement and score over the (user, item) pairs of both frames."""
    return math.sqrt(_mean_error(pred, label, user_col, item_col, squared=True))


# ---- catalogue and diversity -------------------------------------------------------------------


@_registered("coverage")
def spark_coverage(pred: SparkDataframe, relevance_threshold: float = 0.5, user_col: str = "user_id",
                   item_col: str = "item_id", **_: Any) -> float:
    """Share of the predicted items with at least one score at or above the threshold; NaN when
    there is no prediction."""
    _check_spark_recommender_columns(pred, None, user_col, item_col)
    item_count = pred.select(column(item_col)).distinct().count()
    score_col = _spark_value_column(pred, user_col, item_col)
    relevant_items_count = (pred.filter(column(score_col) >= psf.lit(relevance_threshold))
                            .select(column(item_col)).distinct().count())
    return share(relevant_items_count, item_count)


def _top_k_with_metadata(pred: SparkDataframe, item_metadata: SparkDataframe, k: int, user_col: str,
                         item_col: str, score_col: str, weighted_features: Sequence[str] = ()) -> SparkDataframe:
    """Each user's k best-scored predictions joined with their items' metadata; the features named
    in `weighted_features` are multiplied by the row's share of the user's summed scores."""
    top = _ranked(pred.select(column(user_col), column(item_col), column(score_col)), user_col, column(score_col),
                  _SCORE_RANK, k)
    if weighted_features:
        score = _number(pred, score_col)
        top = top.withColumn("sum_weights", psf.sum(score).over(Window.partitionBy(column(user_col))))
        top = top.withColumn("weighted_predicted_score", _guarded_ratio(score, psf.col("sum_weights")))
    joined = top.join(item_metadata, on=[item_col], how="left")
    if weighted_features:
        joined = joined.withColumns(
            {name: column(name) * psf.col("weighted_predicted_score") for name in weighted_features})
    return joined


def _pair_similarity(frame: SparkDataframe, condition: Column, feature_cols: Sequence[str]) -> SparkDataframe:
    """The frame joined with itself (sides "a" and "b") on `condition`, with the cosine similarity
    of the two sides' feature vectors."""
    pairs = frame.alias("a").join(frame.alias("b"), on=condition, how="inner")
    return pairs.withColumn("cosine_similarity", _cos_sim_ps([_side("a", name) for name in feature_cols],
                                                             [_side("b", name) for name in feature_cols]))


@_registered("personalisation")
def spark_personalisation(pred: SparkDataframe, item_metadata: SparkDataframe, k: int = 3, user_col: str = "user_id",
                          item_col: str = "item_id", **_: Any) -> float:
    """1 minus the mean cosine similarity of every pair of users' score-weighted metadata profiles
    of their top k items; NaN without a pair of users with comparable profiles."""
    score_col = _spark_value_column(pred, user_col, item_col)
    feature_cols = _metadata_features(item_metadata, item_col)
    joined = _top_k_with_metadata(pred, item_metadata, k, user_col, item_col, score_col, weighted_features=feature_cols)
    profiles = joined.groupBy(column(user_col)).agg(*[psf.sum(column(name)).alias(name) for name in feature_cols])
    pairs = _pair_similarity(profiles, _side("a", user_col) < _side("b", user_col), feature_cols)
    average = _single_value(pairs.agg(psf.mean("cosine_similarity").alias("avg_cosine_similarity")))
    return 1.0 - average


@_registered("intra_list_similarity")
def spark_intra_list_similarity(pred: SparkDataframe, item_metadata: SparkDataframe, k: int = 3,
                                user_col: str = "user_id", item_col: str = "item_id", **_: Any) -> float:
    """Mean over users of the mean cosine similarity of the metadata of the item pairs in their
    top k; NaN when no user has a pair."""
    score_col = _spark_value_column(pred, user_col, item_col)
    feature_cols = _metadata_features(item_metadata, item_col)
    joined = _top_k_with_metadata(pred, item_metadata, k, user_col, item_col, score_col)
    same_list = (_side("a", user_col) == _side("b", user_col)) & (_side("a", item_col) < _side("b", item_col))
    pairs = _pair_similarity(joined, same_list, feature_cols)
    per_user = pairs.groupBy(_side("a", user_col)).agg(psf.mean("cosine_similarity").alias("avg_similarity"))
    return _single_value(per_user.agg(psf.mean("avg_similarity").alias("overall_similarity")))


# ---- change over time and reconstruction -------------------------------------------------------


def _window_rows(data: SparkDataframe, timestamp_col: str, *aggregates: Column) -> List[Row]:
    """One row of aggregates per distinct time key, in ascending key order (the null key first)."""
    return data.groupBy(column(timestamp_col)).agg(*aggregates).orderBy(column(timestamp_col).asc_nulls_first()).collect()


def _mean_step(values: Sequence[float], step) -> float:
    return sum(step(values[i], values[i - 1]) for i in range(1, len(values))) / (len(values) - 1)


def _relative_change(current: float, previous: float) -> float:
    # The previous value's size, not its sign, scales the change: a negative mean is no smaller.
    return abs(current - previous) / max(abs(previous), _SMALLEST_DENOMINATOR)


def _zero_when_missing(value: Any) -> float:
    return 0.0 if value is None or value == 0 else float(value)


@_registered("concept_drift")
def spark_concept_drift(pred: str, label: str, data: SparkDataframe, timestamp_col: str = "timestamp",
                        **_: Any) -> float:
    """Mean absolute change of the prediction RMSE between consecutive time windows, to two
    decimals; 0.0 for fewer than two windows, NaN when a window has no complete row."""
    error = psf.abs(_number(data, pred) - _number(data, label))
    rows = _window_rows(data, timestamp_col, psf.sqrt(psf.avg(error * error)).alias("rmse"))
    if len(rows) < 2:
        return 0.0
    errors = [_float_or_nan(row["rmse"]) for row in rows]
    return round(float(_mean_step(errors, lambda current, previous: abs(current - previous))), 2)


@_registered("prediction_drift")
def spark_prediction_drift(pred: str, data: SparkDataframe, timestamp_col: str = "timestamp", **_: Any) -> float:
    """Mean, over consecutive time windows, of the relative changes of the predictions' mean and
    sample standard deviation, to two decimals; 0.0 for fewer than two windows."""
    value = _number(data, pred)
    rows = _window_rows(data, timestamp_col, psf.mean(value).alias("mean"), psf.stddev(value).alias("std"))
    if len(rows) < 2:
        return 0.0
    stats = [(_zero_when_missing(row["mean"]), _zero_when_missing(row["std"])) for row in rows]
    drift = _mean_step(stats, lambda current, previous: (_relative_change(current[0], previous[0])
                                                         + _relative_change(current[1], previous[1])) / 2)
    return round(float(drift), 2)


@_registered("reconstruction_loss")
def spark_reconstruction_loss(pred: str, label: str, data: SparkDataframe, **kwargs: Any) -> float:
    """Mean squared difference of the two columns over the rows holding both, to two decimals;
    NaN when no row holds both."""
    difference = _number(data, pred) - _number(data, label)
    rows = data.select(psf.avg(psf.pow(difference, 2)).alias("loss")).collect()
    reconstruction_error = _float_or_nan(rows[0]["loss"])
    return round(reconstruction_error, 2)
