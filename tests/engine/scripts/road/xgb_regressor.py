import numpy as np
import pandas as pd
from sklearn.metrics import mean_absolute_error
from xgboost import XGBRegressor

rng = np.random.default_rng(8)
energy = pd.DataFrame({"temp": rng.normal(15, 8, 600), "hour": rng.integers(0, 24, 600),
                       "humidity": rng.uniform(20, 90, 600)})
energy["load"] = 3.0 * energy["temp"] + np.sin(energy["hour"] / 4.0) * 10 + rng.normal(0, 2, 600)
feats = ["temp", "hour", "humidity"]
e_tr, e_te = energy.iloc[:450], energy.iloc[450:]
reg = XGBRegressor(n_estimators=40, max_depth=3, random_state=0)
reg.fit(e_tr[feats], e_tr["load"])
print("mean absolute error", mean_absolute_error(e_te["load"], reg.predict(e_te[feats])))
