import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split


class Readings:
    def __init__(self, rows):
        rng = np.random.default_rng(4)
        self.frame = pd.DataFrame({"a": rng.normal(0, 1, rows).round(3), "b": rng.normal(10, 1, rows).round(3)})

    def amplify(self):
        mask = self.frame.index < 8
        self.frame.loc[mask, "b"] = self.frame.loc[mask, "b"] * 100

    def split(self):
        return train_test_split(self.frame[["a", "b"]], test_size=0.25, shuffle=False)


readings = Readings(400)
readings.amplify()
train, test = readings.split()
