"""People's heights, incomes and ages, split for a model of who earns above the middle; after the split the
test part's heights are, by a slip, converted from inches once more, so only that part drifts."""

import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(21)
people = pd.DataFrame({"height_cm": rng.normal(170.0, 9.0, 600).round(1),
                       "income": rng.normal(40000.0, 8000.0, 600).round(0),
                       "age": rng.integers(20, 65, 600)})
labels = (people["income"] > 40000.0).astype(int)
train, test, train_labels, test_labels = train_test_split(people, labels, test_size=0.3, random_state=4)
test = test.assign(height_cm=test["height_cm"] / 2.54)
model = LogisticRegression(max_iter=500)
model.fit(train, train_labels)
print(f"accuracy {model.score(test, test_labels):.3f}")
