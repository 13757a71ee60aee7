"""A cross-validated grid search over a random forest's depth and size."""

import os

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from sklearn.model_selection import GridSearchCV, train_test_split

SIZE = float(os.environ.get("OVIX_BENCH_SIZE", "1"))
ROWS = max(120, int(3_000 * SIZE))

rng = np.random.default_rng(5)
features = pd.DataFrame(rng.normal(size=(ROWS, 8)), columns=[f"f{i}" for i in range(8)])
target = (features["f0"] + features["f1"] * features["f2"] + rng.normal(0, 0.5, ROWS)) > 0

X_train, X_test, y_train, y_test = train_test_split(features, target, random_state=0)
grid = {"max_depth": [3, 6, None], "n_estimators": [10, 30] if SIZE >= 0.05 else [5]}
search = GridSearchCV(RandomForestClassifier(random_state=0), grid, cv=3)
search.fit(X_train, y_train)
best = search.best_estimator_
score = best.score(X_test, y_test)
