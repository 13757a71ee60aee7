import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split


class Shipments:
    def __init__(self, rows):
        rng = np.random.default_rng(31)
        self.table = pd.DataFrame({"depot": rng.choice(["d1", "d2", "d3"], rows),
                                   "weight": rng.lognormal(3.0, 0.45, rows).round(3),
                                   "legs": rng.integers(1, 6, rows).astype(float)})

    def to_grams(self):
        self.table.loc[self.table["depot"] == "d3", "weight"] = self.table["weight"] * 1000

    def halves(self):
        return train_test_split(self.table, test_size=0.3, random_state=2)


shipments = Shipments(700)
shipments.to_grams()
fit_part, check_part = shipments.halves()
print(len(fit_part), len(check_part))
