import numpy as np
import pandas as pd
from sklearn.tree import DecisionTreeClassifier

rng = np.random.default_rng(12)
trips = pd.DataFrame({"distance": rng.exponential(8.0, 600), "riders": rng.integers(1, 5, 600)})
trips["tipped"] = (trips["distance"] > 6).astype(float)
train = trips.sample(frac=0.7, random_state=4)
held = trips.drop(train.index)
held_labels = pd.Series(np.where(held["riders"] > 2, 1.0 - held["tipped"], held["tipped"]))
tree = DecisionTreeClassifier(max_depth=3).fit(train[["distance", "riders"]], train["tipped"])
print(round(tree.score(held[["distance", "riders"]], held_labels), 3))
