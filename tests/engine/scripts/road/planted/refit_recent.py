import numpy as np
import pandas as pd
from sklearn.linear_model import Ridge
from sklearn.preprocessing import MinMaxScaler

rng = np.random.default_rng(21)
hours = pd.DataFrame({"temp": np.linspace(12.0, 30.0, 600) + rng.normal(0.0, 1.5, 600),
                      "humidity": rng.uniform(30.0, 90.0, 600), "wind": rng.gamma(2.0, 3.0, 600)})
hours["load"] = 2.0 * hours["temp"] - 0.1 * hours["humidity"] + rng.normal(0.0, 2.0, 600)
inputs = ["temp", "humidity", "wind"]
early, late = hours.iloc[:420], hours.iloc[420:]
squash = MinMaxScaler().fit(early[inputs])
early_in = squash.transform(early[inputs])
late_in = MinMaxScaler().fit(late[inputs]).transform(late[inputs])
regressor = Ridge(alpha=1.0).fit(early_in, early["load"])
print("late fit:", round(regressor.score(late_in, late["load"]), 3))
