import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

rng = np.random.default_rng(77)
parcels = pd.DataFrame({"mass": rng.normal(2.5, 0.6, 4000), "length": rng.normal(40.0, 8.0, 4000),
                        "express": rng.integers(0, 2, 4000)})
sizes = ["mass", "length"]
packed, shipped = train_test_split(parcels, test_size=0.3, random_state=4)
shipped = shipped.copy()
shipped["mass"] = shipped["mass"] * 1000.0
fitter = StandardScaler().fit(packed[sizes])
packed_z = pd.DataFrame(fitter.transform(packed[sizes]), columns=sizes, index=packed.index)
shipped_z = pd.DataFrame(fitter.transform(shipped[sizes]), columns=sizes, index=shipped.index)
sorter = LogisticRegression().fit(packed_z, packed["express"])
print("shipped accuracy:", round(sorter.score(shipped_z, shipped["express"]), 3))
