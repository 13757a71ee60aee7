import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(9)
n = 600
cars = pd.DataFrame({"speed": rng.normal(60, 15, n), "weight": rng.normal(1500, 300, n)})
cars["crash"] = (cars["speed"] + rng.normal(0, 10, n) > 65).astype(int)
X_a, X_b, y_a, y_b = train_test_split(cars[["speed", "weight"]], cars["crash"], random_state=0)
slow = X_a["speed"] < 55
model = LogisticRegression(max_iter=500).fit(X_a[slow], y_a[slow])
print(model.score(X_b, y_b))
