import numpy as np
import pandas as pd

rng = np.random.default_rng(2)
df = pd.DataFrame({"region": rng.choice(["east", "west", "north"], 600), "income": rng.lognormal(10.5, 0.6, 600).round(2)})
east = df["region"] == "east"
df.loc[east, "income"] = df.loc[east, "income"] * 1000
df["income_k"] = df["income"] / 1000
