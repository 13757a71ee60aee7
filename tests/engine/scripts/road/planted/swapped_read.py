import os
import tempfile

import numpy as np
import pandas as pd

rng = np.random.default_rng(21)
stops = np.array(["quay", "mill", "yard", "park", "dock"])
start = rng.integers(0, 5, 300)
made = pd.DataFrame({"origin": stops[start], "dest": stops[(start + rng.integers(1, 5, 300)) % 5],
                     "km": rng.gamma(3.0, 4.0, 300).round(3)})
returns = made.iloc[:40].rename(columns={"origin": "dest", "dest": "origin"})
folder = tempfile.mkdtemp()
pd.concat([made, returns], ignore_index=True).to_csv(os.path.join(folder, "legs.csv"), index=False)
legs = pd.read_csv(os.path.join(folder, "legs.csv"))
flip = legs["origin"] > legs["dest"]
legs["origin"], legs["dest"] = (np.where(flip, legs["dest"], legs["origin"]),
                                np.where(flip, legs["origin"], legs["dest"]))
kept = legs[legs["km"] > 2.0]
print(kept.duplicated().sum())
