import numpy as np
import pandas as pd

rng = np.random.default_rng(17)
patients = pd.DataFrame({"ward": rng.choice(["w1", "w2", "w3"], 300), "age": rng.integers(18, 90, 300),
                         "stay": rng.gamma(2.0, 3.0, 300).round(2)})
wards = pd.DataFrame({"ward": ["w1", "w2", "w3", "w3"], "floor": [1, 2, 3, 3]})
placed = patients.merge(wards, on="ward", how="left")
print(len(placed))
