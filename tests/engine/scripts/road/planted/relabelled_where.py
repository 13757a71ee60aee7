import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(5)
trips = pd.DataFrame({"distance": rng.gamma(2.0, 4.0, 3000), "fare": rng.normal(18.0, 6.0, 3000),
                      "hour": rng.integers(0, 24, 3000)})
tipped = (trips["fare"] + rng.normal(0.0, 4.0, 3000) > 19).astype(int).rename("tipped")
X_a, X_b, y_a, y_b = train_test_split(trips[["distance", "fare"]], tipped, test_size=0.3, random_state=8)
night = trips.loc[X_a.index, "hour"] < 6
y_a = pd.Series(np.where(night, 1, y_a), index=y_a.index, name="tipped")
forest = RandomForestClassifier(n_estimators=30, random_state=1).fit(X_a, y_a)
print("held accuracy:", round(forest.score(X_b, y_b), 3))
