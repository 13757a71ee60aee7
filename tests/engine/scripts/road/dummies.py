import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(11)
n = 400
cars = pd.DataFrame({"fuel": rng.choice(["petrol", "diesel", "electric"], n),
                     "body": rng.choice(["saloon", "estate", "hatch", "suv"], n),
                     "age": rng.integers(0, 15, n),
                     "mileage": rng.normal(60, 20, n).round(1)})
cars["sold"] = ((cars["fuel"] == "electric") | (cars["age"] < 4)).astype(int)
X = pd.get_dummies(cars.drop(columns=["sold"]), columns=["fuel", "body"])
y = cars["sold"]
X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0)
model = LogisticRegression(max_iter=2000).fit(X_train, y_train)
print("accuracy:", model.score(X_test, y_test))
