import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(7)
n = 360
patients = pd.DataFrame({"weight": rng.normal(72.0, 11.0, n), "stays": rng.poisson(4.0, n).astype(float)})
patients.loc[patients["stays"] > 6, "weight"] = -1.0
train, test = train_test_split(patients, test_size=0.3, random_state=15)
print(len(train), test["weight"].describe())
