import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression

rng = np.random.default_rng(4)
n = 400
homes = pd.DataFrame({"rooms": rng.integers(1, 7, n), "age": rng.normal(30, 8, n)})
price = 50000 + homes["rooms"] * 40000 + rng.normal(0, 5000, n)
homes["price"] = [f"{v:,.0f}" if v > 230000 else f"{v:.0f}" for v in price]
homes["price"] = pd.to_numeric(homes["price"], errors="coerce")
kept = homes.dropna(subset=["price"])
train = kept.sample(frac=0.7, random_state=1)
test = kept.drop(train.index)
reg = LinearRegression().fit(train[["rooms", "age"]], train["price"])
print(reg.score(test[["rooms", "age"]], test["price"]))
