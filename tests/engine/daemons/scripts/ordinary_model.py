"""An ordinary model script: a table read from a file, a derived column, a model fitted and scored."""

import pandas as pd
from sklearn.linear_model import LogisticRegression

frame = pd.read_csv("ordinary_visits.csv")
adults = frame[frame["age"] > 20]
adults["age_ratio"] = adults["age"] / adults["age"].mean()
features = adults[["age", "hours", "age_ratio"]]
labels = adults["label"]
model = LogisticRegression(max_iter=500).fit(features, labels)
predicted = model.predict(features)
