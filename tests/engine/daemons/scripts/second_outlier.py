import numpy as np
import pandas as pd

rng = np.random.default_rng(5)
first = pd.DataFrame({"a": rng.normal(0, 1, 200).round(3), "b": rng.normal(0, 1, 200).round(3)})
first.loc[3, "a"] = 50.0
second = first[first["a"] < 10].copy()
second.loc[second.index[5], "b"] = 40.0
