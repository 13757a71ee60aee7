import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import MinMaxScaler


def mark_faulty(readings, rows):
    for row in rows:
        readings.at[row, "pressure"] = readings.at[row, "pressure"] * 250.0
    return readings


rng = np.random.default_rng(90)
gauges = pd.DataFrame({"pressure": rng.normal(3.2, 0.4, 600).round(3), "flow": rng.lognormal(1.0, 0.6, 600)})
gauges = mark_faulty(gauges, [5, 77, 140, 301, 455])
train_g, test_g = train_test_split(gauges, test_size=0.3, random_state=11)
scaled_g = pd.DataFrame(MinMaxScaler().fit_transform(train_g), columns=train_g.columns, index=train_g.index)
print(scaled_g["pressure"].max())
