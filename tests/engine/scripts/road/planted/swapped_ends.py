import numpy as np
import pandas as pd

rng = np.random.default_rng(21)
stops = np.array(["quay", "mill", "yard", "park", "dock"])
start = rng.integers(0, 5, 300)
legs = pd.DataFrame({"origin": stops[start], "dest": stops[(start + rng.integers(1, 5, 300)) % 5],
                     "km": rng.gamma(3.0, 4.0, 300).round(3)})
returns = legs.iloc[:40].rename(columns={"origin": "dest", "dest": "origin"})
legs = pd.concat([legs, returns], ignore_index=True)
reversed_leg = (legs["origin"] > legs["dest"]).to_numpy()[:, None]
legs[["origin", "dest"]] = np.where(reversed_leg, legs[["dest", "origin"]], legs[["origin", "dest"]])
long_legs = legs[legs["km"] > 2.0]
print(long_legs.duplicated().sum())
