import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression

rng = np.random.default_rng(7)
rows = 200
frame = pd.DataFrame({"age": rng.normal(40, 10, rows).round(1),
                      "income": rng.normal(50, 15, rows).round(2),
                      "label": rng.integers(0, 2, rows)})
frame.loc[3, "age"] = 400.0
train = frame.iloc[:150]
test = frame.iloc[150:]
x_train = train[["age", "income"]]
y_train = train["label"]
x_test = test[["age", "income"]]
y_test = test["label"]
model = LogisticRegression()
model.fit(x_train, y_train)
predictions = model.predict(x_test)
