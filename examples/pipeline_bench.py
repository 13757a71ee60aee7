"""A typical tabular ML pipeline on synthetic customer records: load, engineer features, split, train, predict.

The scanner benchmark runs it plainly and under the code scanner. The number of rows comes from
the environment variable OVIX_PIPELINE_ROWS (default 100000); run it with
`python examples/pipeline_bench.py` (OVIX_PIPELINE_QUIET=1 keeps it silent; unset, empty or 0 lets it print).
"""

import os

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from sklearn.model_selection import train_test_split

ROWS = int(os.environ.get("OVIX_PIPELINE_ROWS", "100000"))
REGIONS = np.array(["north", "south", "east", "west"], dtype=object)


def load_records(rows, seed):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(
        {
            "age": rng.integers(18, 90, rows),
            "income": rng.normal(50_000, 15_000, rows).round(2),
            "visits": rng.poisson(3, rows),
            "region": rng.choice(REGIONS, rows),
            "tenure": rng.exponential(4.0, rows),
        }
    )


def clean(records):
    cleaned = records.dropna()
    cleaned = cleaned[cleaned["income"] > 0]
    return cleaned


def add_features(records):
    enriched = records.assign(
        income_per_visit=records["income"] / (records["visits"] + 1),
        senior=(records["age"] >= 65).astype(int),
        log_tenure=np.log1p(records["tenure"]),
    )
    region_means = enriched.groupby("region")["income"].transform("mean")
    enriched["income_vs_region"] = enriched["income"] / region_means
    return enriched


raw = load_records(ROWS, seed=11)
records = clean(raw)
features = add_features(records)
encoded = pd.get_dummies(features, columns=["region"], dtype=float)

labels = ((encoded["income_vs_region"] > 1.0) & (encoded["visits"] > 2)).astype(int)
inputs = encoded.drop(columns=["income", "visits"])

summaries = []
for column in ["age", "tenure", "income_per_visit", "log_tenure"]:
    column_stats = inputs[column].describe()
    summaries.append(column_stats)
summary = pd.concat(summaries, axis=1)

X_train, X_test, y_train, y_test = train_test_split(inputs, labels, test_size=0.25, random_state=7)
scale = X_train.std().replace(0, 1.0)
X_train_scaled = (X_train - X_train.mean()) / scale
X_test_scaled = (X_test - X_train.mean()) / scale

model = RandomForestClassifier(n_estimators=30, max_depth=8, random_state=7)
model.fit(X_train_scaled, y_train)
predictions = model.predict(X_test_scaled)
accuracy = float((predictions == y_test.to_numpy()).mean())

QUIET = os.environ.get("OVIX_PIPELINE_QUIET", "0") not in ("", "0")

if __name__ == "__main__" and not QUIET:
    print(f"rows: {len(raw)}  test accuracy: {accuracy:.3f}")
