import numpy as np
import pandas as pd

rng = np.random.default_rng(11)
rows = 200
source = pd.DataFrame({"age": rng.uniform(20, 60, rows).round(1),
                       "hours": rng.uniform(30, 45, rows).round(1),
                       "label": rng.integers(0, 2, rows)})
cleaned = source.dropna()
shifted = cleaned.replace({"age": {cleaned["age"].iloc[0]: 900.0}})
scaled = shifted.assign(hours_per_week=shifted["hours"] * 1.0)
selected = scaled[["age", "hours", "label"]]
