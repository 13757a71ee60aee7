import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression

rng = np.random.default_rng(21)
customers = pd.DataFrame({"spend": rng.normal(100.0, 15.0, 400).round(2), "calls": rng.integers(1, 9, 400),
                          "tenure": rng.integers(1, 60, 400).astype(float)})
customers.loc[customers.index[:12], "spend"] = 5000.0
customers["spend_per_call"] = customers["spend"] / (customers["calls"] + 1)
customers["tenure"] += 1.0
customers.insert(0, "churn", (customers["tenure"] + rng.normal(0, 8, 400) < 20).astype(int))
features = ["spend_per_call", "tenure"]
train, test = customers.iloc[:300], customers.iloc[300:]
model = LogisticRegression(max_iter=2000).fit(train[features], train["churn"])
print("churn accuracy:", model.score(test[features], test["churn"]))
