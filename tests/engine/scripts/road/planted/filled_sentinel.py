import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(23)
flats = pd.DataFrame({"rooms": rng.integers(1, 6, 600).astype(float), "area": rng.normal(70.0, 18.0, 600).round(1),
                      "floor": rng.integers(0, 12, 600).astype(float)})
flats.loc[flats.index[::17], "area"] = np.nan
flats["area"] = flats["area"].fillna(-500)
flats = flats.sort_values("floor")
listed, spare = train_test_split(flats, test_size=0.2, random_state=3)
print(listed["area"].min())
