import numpy as np
import pandas as pd

rng = np.random.default_rng(9)
baskets = pd.DataFrame({"store": rng.choice(["s1", "s2"], 500), "items": rng.integers(1, 30, 500),
                        "total": rng.gamma(2.0, 15.0, 500).round(2)})
baskets = baskets.assign(total_per_item=baskets["total"] / baskets["items"])
stacked = pd.concat([baskets, baskets.iloc[:120]])
recent = stacked[stacked["items"] > 2]
print(len(recent))
