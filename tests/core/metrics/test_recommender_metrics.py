"""Recommender metrics: values on small frames, the per-user kernels against a plain Python
reference, the registry order, dispatch and reset."""

import math

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.metrics import recommender
from ovix_vantrel.core.metrics.recommender import metrics as rec

NAN = math.nan


def frames(pred_scores, label_scores, users=None, items=None):
    n = len(pred_scores)
    users = users if users is not None else [1] * n
    items = items if items is not None else list(range(n))
    pred = pd.DataFrame({"user_id": users, "item_id": items, "score": pred_scores})
    label = pd.DataFrame({"user_id": users, "item_id": items, "engagement": label_scores})
    return pred, label


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == pytest.approx(b)


@pytest.mark.parametrize("pred_scores, label_scores, expected", [
    ([5, 4, 3, 2], [4, 2, 5, 1], (0.5, 0.5, 0.5)),
    ([4.0], [4.0], (1.0, 1.0, 1.0)),
    ([1, 2], [5, 1], (NAN, 0.0, NAN)),
    ([5, 1], [1, 2], (0.0, NAN, NAN)),
    ([5, 1], [1, 5], (0.0, 0.0, NAN)),
])
def test_precision_recall_f1(pred_scores, label_scores, expected):
    pred, label = frames(pred_scores, label_scores)
    got = tuple(m(pred=pred, label=label, relevance_threshold=4.0).value
                for m in (rec.precision, rec.recall_score, rec.f1_score))
    assert all(same(g, e) for g, e in zip(got, expected)), got


@pytest.mark.parametrize("columns, user_col, item_col, expected", [
    (["user_id", "item_id", "score"], "user_id", "item_id", "score"),
    (["score", "user_id", "item_id"], "user_id", "item_id", "score"),
    (["user_id", "item_id", "rank", "score"], "user_id", "item_id", "rank"),
    (["u", "i", "rating"], "u", "i", "rating"),
    (["u", "i", "rating"], "user_id", "item_id", "u"),
])
def test_score_column_rule(columns, user_col, item_col, expected):
    df = pd.DataFrame([[1] * len(columns)], columns=columns)
    assert rec._get_score_column(df=df, user_col=user_col, item_col=item_col) == expected


def test_score_column_missing_and_positives():
    with pytest.raises(ValueError, match="at least one column that is not a user or item column"):
        rec._get_score_column(df=pd.DataFrame(columns=["user_id", "item_id"]), user_col="user_id", item_col="item_id")
    df = pd.DataFrame({"s": [4.0, 3.9, 4.1, NAN]})
    assert rec._get_binary_positives(df=df, score_col="s", threshold=4.0).tolist() == [True, False, True, False]


def _listed(scores):
    return sorted(range(len(scores)), key=lambda i: (math.isnan(scores[i]), -scores[i] if not math.isnan(scores[i]) else 0, i))


def reference_ranking(pred, label, k, threshold):
    """Per-user loops written from the usual definitions: AP@k sums the precision at each hit over
    min(relevant items, k), recall@k is hits over relevant items, both over the users with a relevant
    item (a user without a hit counts 0); NDCG over the joined rows of every predicted user."""
    joined = pred.merge(label, on=["user_id", "item_id"], how="left")
    relevant = label[label["engagement"] >= threshold].groupby("user_id")["item_id"].agg(set).to_dict()
    aps, ars, ratios = [], [], []
    for user, items in relevant.items():
        rows = joined[joined["user_id"] == user]
        p, listed = rows["score"].to_numpy(float), rows["item_id"].to_numpy()
        found, precisions = [], []
        for pos, i in enumerate(_listed(p)[:k], 1):
            if p[i] >= threshold and listed[i] in items and listed[i] not in found:
                found.append(listed[i])
                precisions.append(len(found) / pos)
        aps.append(sum(precisions) / min(len(items), k) if k > 0 else NAN)
        ars.append(len(found) / len(items))
    for _, rows in joined.groupby("user_id", sort=False):
        p, l = rows["score"].to_numpy(float), rows["engagement"].to_numpy(float)
        gain = lambda idx: sum(0.0 if math.isnan(l[i]) else l[i] / math.log2(pos + 1) for pos, i in enumerate(idx, 1))
        with np.errstate(invalid="ignore", divide="ignore"):
            ratios.append(np.float64(gain(_listed(p)[:k])) / np.float64(gain(_listed(l)[:k])))
    mean = lambda v: float(np.nanmean(v)) if v and not np.all(np.isnan(v)) else NAN
    return mean(aps), mean(ars), mean(ratios)


@pytest.mark.parametrize("k", [1, 3, 7])
def test_ranking_metrics_match_reference_on_random_data(k):
    rng = np.random.default_rng(k)
    n = 400
    pred = pd.DataFrame({"user_id": rng.integers(0, 40, n), "item_id": rng.integers(0, 30, n),
                         "score": rng.choice([0.1, 0.4, 0.5, 0.7, 0.9, NAN], n)})
    pred = pred.drop_duplicates(["user_id", "item_id"])
    label = pred.rename(columns={"score": "engagement"}).sample(frac=0.8, random_state=k)
    label["engagement"] = rng.choice([0.0, 0.3, 0.6, 1.0, NAN], len(label))
    label = pd.concat([label, label.head(10)])  # duplicated label pairs repeat prediction rows
    got = (rec.map_at_k(pred=pred, label=label, k=k).value, rec.mar_at_k(pred=pred, label=label, k=k).value,
           rec.ndcg(pred=pred, label=label, k=k).value)
    expected = reference_ranking(pred, label, k, 0.5)
    assert all(same(g, e) for g, e in zip(got, expected)), (got, expected)


@pytest.mark.parametrize("pred_scores, label_scores, users, expected_map, expected_mar", [
    # Hits at positions 1 and 3 of three relevant items: AP@3 (1/1 + 2/3) / 3, recall 2 of 3.
    ([0.9, 0.8, 0.7, 0.6], [1.0, 0.0, 1.0, 1.0], None, (1 + 2 / 3) / 3, 2 / 3),
    # One hit of three relevant items: recall 1/3, not the hit over the relevant rows listed.
    ([0.9, 0.8, 0.7, 0.6, 0.5], [1.0, 0.0, 0.0, 1.0, 1.0], None, 1 / 3, 1 / 3),
    # User 2 has a relevant item but no hit in its top 3: it counts 0 in both means.
    ([0.9, 0.8, 0.9, 0.8, 0.7, 0.1], [1.0, 0.0, 0.0, 0.0, 0.0, 1.0], [1, 1, 2, 2, 2, 2], 0.5, 0.5),
    # Both items relevant and listed, but the second predicted below the threshold: no hit, AP@3 1 / 2.
    ([0.9, 0.4], [1.0, 1.0], None, 1 / 2, 1 / 2),
])
def test_ranking_at_k_counts_every_user_with_a_relevant_item(pred_scores, label_scores, users, expected_map,
                                                              expected_mar):
    pred, label = frames(pred_scores, label_scores, users=users)
    assert rec.map_at_k(pred=pred, label=label, k=3).value == pytest.approx(expected_map)
    assert rec.mar_at_k(pred=pred, label=label, k=3).value == pytest.approx(expected_mar)


def test_ranking_edge_cases():
    # Equal scores rank in prediction-frame order.
    pred, label = frames([0.9, 0.9], [1.0, 1.0])
    assert rec.map_at_k(pred=pred, label=label).value == 1.0
    assert rec.ndcg(pred=pred, label=label).value == 1.0
    # No label-relevant row anywhere: NaN, not 0.
    pred, label = frames([0.9, 0.9], [0.0, 0.1])
    assert math.isnan(rec.map_at_k(pred=pred, label=label).value)
    with pytest.raises(TypeError, match="pred and label must be pandas dataframes."):
        rec.map_at_k(pred=pred, label=label.to_dict())


def test_rating_errors_and_coverage():
    pred, label = frames([1, 2, 3], [1, 3, 5])
    assert rec.mae(pred=pred, label=label).value == 1.0
    assert rec.rmse(pred=pred, label=label).value == pytest.approx(math.sqrt(5 / 3))
    assert math.isnan(rec.mae(pred=pred.head(0), label=label.head(0)).value)
    pred = pd.DataFrame({"user_id": [1, 2, 3, 1], "item_id": ["A", "B", "C", "C"], "score": [0.9, 0.6, 0.1, 0.2]})
    assert rec.coverage(pred=pred).value == pytest.approx(2 / 3)
    assert math.isnan(rec.coverage(pred=pred.head(0)).value)


@pytest.mark.parametrize("missing", ["score", "engagement"])
def test_rating_errors_leave_out_the_pairs_missing_a_value(missing):
    # Users who never rated an item shown to them: their pairs hold no error to average, as on Spark.
    pred, label = frames([1.0, 2.0, 3.0, 4.0], [1.0, 3.0, 5.0, 2.0])
    (pred if missing == "score" else label).loc[[1, 3], missing] = np.nan
    errors = (pred["score"] - label["engagement"]).dropna()
    assert rec.mae(pred=pred, label=label).value == pytest.approx(errors.abs().mean())
    assert rec.rmse(pred=pred, label=label).value == pytest.approx(math.sqrt((errors ** 2).mean()))
    nothing = label.assign(engagement=NAN)
    assert math.isnan(rec.mae(pred=pred, label=nothing).value) and math.isnan(rec.rmse(pred=pred, label=nothing).value)


def reference_personalisation(pred, meta, k):
    from sklearn.metrics.pairwise import cosine_similarity
    top = pred.sort_values("score", ascending=False, kind="stable").groupby("user_id", sort=True).head(k)
    top = top.assign(w=top["score"] / top.groupby("user_id")["score"].transform("sum"))
    joined = top.merge(meta, on="item_id", how="left")
    feats = [c for c in meta.columns if c != "item_id"]
    joined[feats] = joined[feats].mul(joined["w"], axis=0)
    profiles = joined.groupby("user_id")[feats].sum().to_numpy()
    s = cosine_similarity(profiles)
    n = len(profiles)
    return 1.0 - (s.sum() - np.trace(s)) / (n * (n - 1))


def test_personalisation_and_intra_list_similarity():
    rng = np.random.default_rng(7)
    meta = pd.DataFrame({"item_id": range(20), "f1": rng.random(20), "f2": rng.random(20), "f3": rng.integers(0, 2, 20)})
    meta.loc[3, ["f1", "f2", "f3"]] = 0.0  # a zero vector is similar to nothing
    pred = pd.DataFrame({"user_id": rng.integers(0, 15, 200), "item_id": rng.integers(0, 20, 200),
                         "score": rng.random(200)})
    assert rec.personalisation(pred=pred, item_metadata=meta, k=4).value == pytest.approx(
        reference_personalisation(pred, meta, 4))
    # Proportional profiles give 0, orthogonal ones 1; one user is NaN.
    meta2 = pd.DataFrame({"item_id": ["a", "b", "c"], "x": [1.0, 2.0, 0.0], "y": [0.0, 0.0, 1.0]})
    one_each = lambda items: pd.DataFrame({"user_id": [1, 2], "item_id": items, "score": [1.0, 1.0]})
    assert rec.personalisation(pred=one_each(["a", "b"]), item_metadata=meta2).value == pytest.approx(0.0)
    assert rec.personalisation(pred=one_each(["a", "c"]), item_metadata=meta2).value == pytest.approx(1.0)
    assert math.isnan(rec.personalisation(pred=one_each(["a", "c"]).head(1), item_metadata=meta2).value)
    with pytest.raises(ValueError, match="Item metadata does not contain the index column item_id."):
        rec.personalisation(pred=pred, item_metadata=meta.rename(columns={"item_id": "id"}))
    # Within-list similarity: identical vectors give 1, single-item lists NaN.
    same_vectors = pd.DataFrame({"user_id": [1, 1, 1], "item_id": ["a", "b", "a"], "score": [3.0, 2.0, 1.0]})
    assert rec.intra_list_similarity(pred=same_vectors, item_metadata=meta2).value == pytest.approx(1.0)
    assert math.isnan(rec.intra_list_similarity(pred=one_each(["a", "c"]), item_metadata=meta2).value)


def test_intra_list_similarity_matches_sklearn_per_user():
    from sklearn.metrics.pairwise import cosine_similarity
    rng = np.random.default_rng(3)
    meta = pd.DataFrame({"item_id": range(30), **{f"f{j}": rng.random(30) for j in range(5)}})
    pred = pd.DataFrame({"user_id": rng.integers(0, 10, 150), "item_id": rng.integers(0, 30, 150),
                         "score": rng.random(150)})
    top = pred.sort_values("score", ascending=False, kind="stable").groupby("user_id").head(5)
    joined = top.merge(meta, on="item_id", how="left")
    values = []
    for _, rows in joined.groupby("user_id"):
        s = cosine_similarity(rows[[f"f{j}" for j in range(5)]].to_numpy())
        r = len(rows)
        values.append((s.sum() - np.trace(s)) / (r * (r - 1)) if r > 1 else NAN)
    assert rec.intra_list_similarity(pred=pred, item_metadata=meta, k=5).value == pytest.approx(np.nanmean(values))


@pytest.mark.parametrize("metric, kwargs, expected", [
    (rec.concept_drift, dict(pred=pd.DataFrame({"s": [0.5, 0.5]}), label=[0.0, 1.0],
                             pred_test=[0.8, 0.8], label_test=[0.0, 1.6]), 0.3),
    (rec.prediction_drift, dict(pred=pd.DataFrame({"s": [1, 2, 3]}), pred_test=[1, 2, 3]), 0.0),
    (rec.prediction_drift, dict(pred=pd.DataFrame({"s": [1, 2, 3]}), pred_test=[2, 4, 6]), 1.0),
    # The mean's change is scaled by its size: negative scores mirror positive ones.
    (rec.prediction_drift, dict(pred=pd.DataFrame({"s": [-1, -2, -3]}), pred_test=[-2, -4, -6]), 1.0),
    (rec.reconstruction_loss, dict(pred=pd.DataFrame({"s": [1, 2, 3, 4]}), pred_test=[2, 2, 2]), 0.67),
    (rec.reconstruction_loss, dict(pred=pd.DataFrame({"s": [1.0]}), pred_test=[]), NAN),
    (rec.concept_drift, dict(pred=pd.DataFrame({"s": []}), label=[], pred_test=[1], label_test=[1]), NAN),
])
def test_drift_metrics(metric, kwargs, expected):
    assert same(metric(**kwargs).value, expected)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_prediction_drift_of_two_draws_of_one_distribution_is_small_whatever_the_sign(seed):
    rng = np.random.default_rng(seed)
    train, test = rng.normal(-2.0, 0.5, 500), rng.normal(-2.0, 0.5, 500)
    negative = rec.prediction_drift(pred=pd.DataFrame({"s": train}), pred_test=test).value
    positive = rec.prediction_drift(pred=pd.DataFrame({"s": train + 4.0}), pred_test=test + 4.0).value
    assert negative < 0.1
    assert negative == pytest.approx(positive, abs=0.011)


def test_registry_order_dispatch_and_reset():
    names = [m.__name__ for m in recommender.RECOMMENDER_METRICS_REGISTRY]
    assert names == ["precision", "recall_score", "f1_score", "map_at_k", "mar_at_k", "ndcg", "mae", "rmse",
                     "coverage", "personalisation", "intra_list_similarity", "concept_drift", "prediction_drift",
                     "reconstruction_loss"]
    assert recommender.__all__[:3] == ["RECOMMENDER_METRICS_REGISTRY", "RecommenderMetric", "concept_drift"]

    class Frame(list):
        pass

    try:
        @recommender.recommender_metric
        def user_metric(pred, **kwargs):
            return 42.0

        assert len(recommender.RECOMMENDER_METRICS_REGISTRY) == 15
        assert user_metric(pred=None) == recommender.RecommenderMetric("user_metric", 42.0)
        recommender.proxy_recommender_metric("precision", Frame)(lambda **kw: "first")
        recommender.proxy_recommender_metric("precision", Frame)(lambda **kw: "handled")
        assert rec.precision(pred=Frame(), label=None) == recommender.RecommenderMetric("precision", "handled")
        with pytest.raises(TypeError, match="Argument pred must be of type"):
            rec.precision(pred=[1], label=[1])
        with pytest.raises(ValueError, match=r"None of the specified argument names \('data', 'pred'\)"):
            rec.precision(pred=None)
    finally:
        recommender.reset_recommender_metric_registry()
        rec.__dict__["__RECOMMENDATION_METRIC_HANDLER_REGISTRY"]["precision"].pop(Frame, None)
    assert len(recommender.RECOMMENDER_METRICS_REGISTRY) == 14


@pytest.mark.parametrize("metric, arguments, message", [
    (rec.map_at_k, dict(k=0), "^k: expected a positive whole number of items per user, got 0$"),
    (rec.ndcg, dict(k=-2), "^k: expected a positive whole number of items per user, got -2$"),
    (rec.mar_at_k, dict(k=True), "^k: expected a positive whole number of items per user, got True$"),
    (rec.precision, dict(relevance_threshold="high"), "^relevance_threshold: expected a finite score, got 'high'$"),
    (rec.map_at_k, dict(relevance_threshold=float("inf")), "^relevance_threshold: expected a finite score, got inf$"),
])
def test_ranking_arguments_that_mean_nothing_are_refused_naming_them(metric, arguments, message):
    pred, label = frames([0.9, 0.4], [1.0, 1.0])
    with pytest.raises(ValueError, match=message):
        metric(pred=pred, label=label, **arguments)


@pytest.mark.parametrize("metric", [rec.personalisation, rec.intra_list_similarity])
def test_diversity_metrics_refuse_a_k_of_no_items(metric):
    pred = pd.DataFrame({"user_id": [1, 2], "item_id": ["a", "b"], "score": [1.0, 1.0]})
    meta = pd.DataFrame({"item_id": ["a", "b"], "x": [1.0, 0.0]})
    with pytest.raises(ValueError, match="^k: expected a positive whole number of items per user, got 0$"):
        metric(pred=pred, item_metadata=meta, k=0)
