import numpy as np
import pandas as pd
from sklearn.linear_model import Ridge
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(2)
rows = 400
houses = pd.DataFrame({"rooms": rng.integers(1, 8, rows), "area": rng.normal(90, 25, rows),
                       "age": rng.integers(0, 60, rows)})
houses["price"] = 30 * houses["rooms"] + 2 * houses["area"] - houses["age"] + rng.normal(0, 10, rows)
features = ["rooms", "area", "age"]
train, test = train_test_split(houses, random_state=0)
ridge = Ridge(alpha=1.0).fit(train[features], train["price"])
r2 = ridge.score(test[features], test["price"])
print(round(r2, 3))
