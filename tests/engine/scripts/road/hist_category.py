import numpy as np
import pandas as pd
from sklearn.ensemble import HistGradientBoostingClassifier
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(9)
n = 400
flights = pd.DataFrame({"carrier": pd.Categorical(rng.choice(["AA", "BA", "LH", "KL"], n)),
                        "hour": rng.integers(5, 23, n), "distance": rng.gamma(3.0, 400, n).round()})
flights["late"] = ((flights["carrier"] == "BA") & (flights["hour"] > 15)) | (flights["distance"] > 2000)
flights["late"] ^= rng.random(n) < 0.1
X_train, X_test, y_train, y_test = train_test_split(flights[["carrier", "hour", "distance"]], flights["late"],
                                                    random_state=0)
booster = HistGradientBoostingClassifier(categorical_features="from_dtype", max_iter=8, max_leaf_nodes=8, random_state=0)
booster.fit(X_train, y_train)
print("accuracy:", booster.score(X_test, y_test))
