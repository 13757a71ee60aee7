import numpy as np
import pandas as pd

rng = np.random.default_rng(5)
rows = 2000
# Ages (whole numbers of many values, a measure), amounts, text, a pandas category, truth values and
# tier codes written as whole numbers.
customers = pd.DataFrame({"age": rng.integers(18, 80, rows),
                          "spend": rng.normal(120.0, 30.0, rows).round(2),
                          "plan": rng.choice(["basic", "plus", "pro"], rows),
                          "region": pd.Categorical(rng.choice(["north", "south", "east", "west"], rows)),
                          "active": rng.random(rows) < 0.7,
                          "tier": rng.integers(1, 5, rows)})
# The customers kept leave out the two upper tiers, and with them nothing else.
kept = customers[customers["tier"] <= 2]
