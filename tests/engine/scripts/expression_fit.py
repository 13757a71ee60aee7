import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score

rng = np.random.default_rng(0)
rows = 300
reference = pd.DataFrame({"x1": rng.normal(0, 1, rows), "x2": rng.normal(0, 1, rows),
                          "category": rng.choice(["electronics", "books"], rows)})
reference["y"] = (reference["x1"] + reference["x2"] > 0).astype(int)
current = pd.DataFrame({"x1": rng.normal(1.5, 1, rows), "x2": rng.normal(0, 1, rows),
                        "category": rng.choice(["electronics", "books"], rows)})
current["y"] = (current["x1"] - current["x2"] > 1.5).astype(int)
features = ["x1", "x2"]

model = LogisticRegression()
model.fit(reference[features], reference["y"])
electronics = current.category == "electronics"
scores = model.predict_proba(current[features])[:, 1]
y_cur = current["y"]
accuracy = accuracy_score(y_cur, scores > 0.5)
