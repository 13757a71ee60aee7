import numpy as np
import pandas as pd


class Ledger:
    def __init__(self, entries):
        self.entries = entries

    def snapshot(self):
        return self.entries.copy()


rng = np.random.default_rng(72)
books = pd.DataFrame({"account": np.arange(500), "balance": rng.normal(2000.0, 300.0, 500).round(2),
                      "fees": rng.gamma(2.0, 4.0, 500).round(2)})
parts = {"audited": books.copy()}
parts["audited"].loc[parts["audited"]["account"] % 37 == 0, "balance"] = 8.0e6
audited = parts["audited"]
taken = Ledger(audited).snapshot()
kept = taken.copy()
print(kept["balance"].max())
