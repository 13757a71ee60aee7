import pandas as pd
from sklearn.linear_model import LogisticRegression

frame = pd.DataFrame({"age": [23, 45, 31, 52, 38, 29, 61, 44],
                      "city": ["Paris", "Lyon", "Paris", "Nice", "Lyon", "Nice", "Paris", "Lyon"],
                      "label": [0, 1, 0, 1, 1, 0, 1, 0]})
features = frame[["age"]]
labels = frame["label"]
model = LogisticRegression()
model.fit(features, labels)
scores = model.predict(features)
