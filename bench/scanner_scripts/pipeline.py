"""A preprocessing and classification pipeline on a synthetic customer table."""

import os

import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score
from sklearn.model_selection import train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

ROWS = max(200, int(20_000 * float(os.environ.get("OVIX_BENCH_SIZE", "1"))))

rng = np.random.default_rng(3)
customers = pd.DataFrame(
    {
        "age": rng.integers(18, 90, ROWS),
        "income": rng.normal(50_000, 15_000, ROWS),
        "visits": rng.poisson(3, ROWS),
        "region": rng.choice(["north", "south", "east", "west"], ROWS),
        "plan": rng.choice(["basic", "plus", "pro"], ROWS),
    }
)
churned = (customers["visits"] < 2) & (customers["income"] < 45_000)

X_train, X_test, y_train, y_test = train_test_split(customers, churned, test_size=0.25, random_state=0)
preprocess = ColumnTransformer(
    [
        ("numbers", StandardScaler(), ["age", "income", "visits"]),
        ("categories", OneHotEncoder(handle_unknown="ignore"), ["region", "plan"]),
    ]
)
model = Pipeline([("preprocess", preprocess), ("classifier", LogisticRegression(max_iter=500))])
model.fit(X_train, y_train)
predictions = model.predict(X_test)
accuracy = accuracy_score(y_test, predictions)
