import numpy as np
import pandas as pd

rng = np.random.default_rng(6)
frame = pd.DataFrame({"x": rng.normal(50.0, 5.0, 400).round(2), "w": rng.normal(0.0, 1.0, 400).round(3)})
frame.loc[frame.index[310:318], "x"] = 5000.0
frame.loc[frame.index[:6], "w"] = 80.0
train, test = frame.iloc[:300], frame.iloc[300:].copy()
test["x_log"] = np.log(test["x"])
