import numpy as np
import pandas as pd

rng = np.random.default_rng(12)
orders = pd.DataFrame({"customer_id": rng.integers(0, 80, 800), "store": rng.choice(["north", "south", "east"], 800),
                       "amount": rng.gamma(2.0, 20.0, 800).round(2)})
store = (orders["store"] == "east") & (orders["customer_id"] < 4)
orders.loc[store, "amount"] *= 100
totals = orders.groupby("customer_id")["amount"].agg(total="sum")
spent = orders.groupby("customer_id")["amount"].sum()
