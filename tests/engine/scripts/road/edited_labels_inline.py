import numpy as np
import pandas as pd
from sklearn.metrics import accuracy_score
from sklearn.tree import DecisionTreeClassifier

rng = np.random.default_rng(3)
frame = pd.DataFrame({"x": rng.normal(0.0, 1.0, 600), "group": rng.choice(["a", "b"], 600)})
frame["y"] = (frame["x"] > 0).astype(int)
train = frame.iloc[:400]
test = frame.iloc[400:].copy()
test["y"] = np.where(test["group"] == "b", 1 - test["y"], test["y"])
model = DecisionTreeClassifier(max_depth=3, random_state=0).fit(train[["x"]], train["y"])
print("flipped accuracy:", accuracy_score(test["y"], model.predict(test[["x"]])))
