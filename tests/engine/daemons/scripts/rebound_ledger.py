import numpy as np
import pandas as pd

rng = np.random.default_rng(5)
rows = 200
ledger = pd.DataFrame({"amount": rng.uniform(100, 900, rows).round(2),
                       "term": rng.uniform(12, 60, rows).round(0),
                       "label": rng.integers(0, 2, rows)})
ledger = ledger.dropna()
ledger = ledger.replace({"amount": {ledger["amount"].iloc[0]: 90000.0}})
ledger = ledger.assign(term_years=ledger["term"] / 12)
ledger = ledger[["amount", "term", "label"]]
