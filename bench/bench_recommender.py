"""Ranking metrics at 10 and within-list similarity (native per-user kernels) against the pandas
group-by formulation of the same metrics, on users x 50 recommendations."""

from __future__ import annotations

import numpy as np
import pandas as pd

from bench import median_seconds, report, scaled
from ovix_vantrel.core.metrics.recommender import intra_list_similarity, map_at_k, mar_at_k, ndcg, personalisation

USERS = 100_000
PER_USER = 50
K = 10
THRESHOLD = 0.5


def pandas_ranking(pred: pd.DataFrame, label: pd.DataFrame, k: int) -> tuple[float, float, float]:
    """MAP, MAR and NDCG at k written with pandas merges, sorts and group-bys."""
    joined = pred.merge(label, on=["user_id", "item_id"], how="left")
    ordered = joined.sort_values(["user_id", "score"], ascending=[True, False], kind="stable", na_position="last")
    top = ordered.groupby("user_id", sort=False).head(k).copy()
    top["predicted_rank"] = top.groupby("user_id").cumcount() + 1
    top["actual_relevance"] = (top["engagement"] >= THRESHOLD).astype(int)
    top["correct_relevance"] = ((top["score"] >= THRESHOLD) & (top["engagement"] >= THRESHOLD)).astype(int)
    top["cumulative_correct_relevance"] = top.groupby("user_id")["correct_relevance"].cumsum()
    relevant = top[top["actual_relevance"] == 1].copy()
    relevant["total_relevant_items"] = relevant.groupby("user_id")["user_id"].transform("size")
    relevant["df_ap_at_k_calc"] = relevant["cumulative_correct_relevance"] / relevant["predicted_rank"]
    relevant["df_ar_at_k_calc"] = relevant["cumulative_correct_relevance"] / relevant["total_relevant_items"]
    map_value = relevant.groupby("user_id")["df_ap_at_k_calc"].mean().mean()
    mar_value = relevant.groupby("user_id")["df_ar_at_k_calc"].mean().mean()
    top["dcg"] = top["engagement"] / np.log2(top["predicted_rank"] + 1)
    ideal = joined.sort_values(["user_id", "engagement"], ascending=[True, False], kind="stable", na_position="last")
    ideal = ideal.groupby("user_id", sort=False).head(k).copy()
    ideal["actual_rank"] = ideal.groupby("user_id").cumcount() + 1
    ideal["idcg"] = ideal["engagement"] / np.log2(ideal["actual_rank"] + 1)
    ratios = top.groupby("user_id")["dcg"].sum() / ideal.groupby("user_id")["idcg"].sum()
    return float(map_value), float(mar_value), float(ratios.mean())


def pandas_intra_list_similarity(pred: pd.DataFrame, metadata: pd.DataFrame, k: int) -> float:
    ordered = pred.sort_values(["user_id", "score"], ascending=[True, False], kind="stable", na_position="last")
    joined = ordered.groupby("user_id", sort=False).head(k).merge(metadata, on="item_id", how="left")
    features = [c for c in metadata.columns if c != "item_id"]

    def mean_cosine_similarity(rows: pd.DataFrame) -> float:
        matrix = rows[features].to_numpy()
        norms = np.linalg.norm(matrix, axis=1, keepdims=True)
        unit = np.divide(matrix, norms, out=np.zeros_like(matrix), where=norms > 0)
        s = unit @ unit.T
        r = len(rows)
        return (s.sum() - np.trace(s)) / (r * (r - 1)) if r > 1 else np.nan

    return float(joined.groupby("user_id").apply(mean_cosine_similarity, include_groups=False).mean())


def matrix_personalisation(pred: pd.DataFrame, metadata: pd.DataFrame, k: int) -> float:
    """Personalisation through the users x users cosine-similarity matrix of the weighted profiles."""
    from sklearn.metrics.pairwise import cosine_similarity

    top = pred.sort_values("score", ascending=False, kind="stable").groupby("user_id", sort=True).head(k)
    top = top.assign(w=top["score"] / top.groupby("user_id")["score"].transform("sum"))
    joined = top.merge(metadata, on="item_id", how="left")
    features = [c for c in metadata.columns if c != "item_id"]
    joined[features] = joined[features].mul(joined["w"], axis=0)
    similarity = cosine_similarity(joined.groupby("user_id")[features].sum().to_numpy())
    n = len(similarity)
    return 1.0 - (similarity.sum() - np.trace(similarity)) / (n * (n - 1))


def main(size_scale: float = 1.0) -> None:
    rng = np.random.default_rng(2024)
    users = scaled(USERS, size_scale)
    items = 5_000
    n = users * PER_USER
    user_ids = np.repeat(np.arange(users), PER_USER)
    item_ids = (np.tile(np.arange(PER_USER), users) * 97 + user_ids * 31) % items
    pred = pd.DataFrame({"user_id": user_ids, "item_id": item_ids, "score": rng.random(n)})
    label = pd.DataFrame({"user_id": user_ids, "item_id": item_ids, "engagement": rng.random(n)})
    metadata = pd.DataFrame({"item_id": np.arange(items), **{f"f{j}": rng.random(items) for j in range(8)}})

    def native_ranking():
        return (map_at_k(pred=pred, label=label, k=K).value, mar_at_k(pred=pred, label=label, k=K).value,
                ndcg(pred=pred, label=label, k=K).value)

    same = np.allclose(native_ranking(), pandas_ranking(pred, label, K))
    report(f"MAP/MAR/NDCG@{K} users={users:,} x {PER_USER}", median_seconds(native_ranking, 3),
           median_seconds(lambda: pandas_ranking(pred, label, K), 3), "same values" if same else "VALUES DIFFER")

    native_ils = lambda: intra_list_similarity(pred=pred, item_metadata=metadata, k=K).value
    same = np.isclose(native_ils(), pandas_intra_list_similarity(pred, metadata, K))
    report(f"intra-list similarity@{K} users={users:,}", median_seconds(native_ils, 3),
           median_seconds(lambda: pandas_intra_list_similarity(pred, metadata, K), 1),
           "same value" if same else "VALUE DIFFERS")

    # The matrix form needs users^2 doubles (80 GB at 10^5 users): compare on the first users only,
    # and time the summed form on all of them.
    few = pred[pred["user_id"] < min(users, 5_000)]
    native_few = lambda: personalisation(pred=few, item_metadata=metadata, k=K).value
    same = np.isclose(native_few(), matrix_personalisation(few, metadata, K))
    report(f"personalisation@{K} users={few['user_id'].nunique():,}", median_seconds(native_few, 3),
           median_seconds(lambda: matrix_personalisation(few, metadata, K), 1), "same value" if same else "VALUE DIFFERS")
    everyone = lambda: personalisation(pred=pred, item_metadata=metadata, k=K).value
    seconds = median_seconds(everyone, 1)
    # The matrix form would need users x features memory at this size: the time stands alone.
    print(f"personalisation@{K} users={users:,}: {seconds:.2f} s (a time alone: the matrix reference would hold "
          f"users x features values; lower is better)", flush=True)
