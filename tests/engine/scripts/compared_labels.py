import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(2)
people = pd.DataFrame({"age": rng.integers(18, 80, 800), "hours": rng.integers(10, 70, 800)})
people["income"] = np.where(people["age"] + people["hours"] + rng.normal(0, 10, 800) > 100, ">50K", "<=50K")
cols = ["age", "hours"]
train, test = train_test_split(people, random_state=7)
# Fitted on a comparison made on the fly: the model predicts booleans, not the column's text.
clf = LogisticRegression()
clf.fit(train[cols], train["income"] == ">50K")
pred = clf.predict(test[cols])
accuracy = float((pred == (test["income"] == ">50K")).mean())
print(round(accuracy, 3))
