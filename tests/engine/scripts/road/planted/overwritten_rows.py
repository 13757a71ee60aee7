import numpy as np
import pandas as pd

rng = np.random.default_rng(33)
shifts = pd.DataFrame({"crew": rng.choice(["red", "blue", "green"], 400), "hours": rng.normal(8.0, 1.5, 400).round(2),
                       "output": rng.gamma(4.0, 20.0, 400).round(1)})
shifts = shifts.sort_values("hours").reset_index(drop=True)
shifts.iloc[300:340] = shifts.iloc[10:50].to_numpy()
busy = shifts[shifts["output"] > 10.0]
print(busy.duplicated().sum())
