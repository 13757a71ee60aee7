import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression

rng = np.random.default_rng(3)
rows = 400
frame = pd.DataFrame({"age": rng.normal(40, 10, rows).round(1), "income": rng.normal(50, 15, rows).round(2),
                      "label": rng.integers(0, 2, rows)})
train = frame.iloc[:200]
recent = frame.iloc[200:].copy()
recent["income"] = recent["income"] * 3
x_train = train[["age", "income"]]
y_train = train["label"]
x_test = recent[["age", "income"]]
y_test = recent["label"]
model = LogisticRegression()
model.fit(x_train, y_train)
predictions = model.predict(x_test)
