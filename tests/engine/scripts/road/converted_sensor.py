import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression

rng = np.random.default_rng(5)
readings = pd.DataFrame({"sensor": rng.choice(["north", "south"], 600), "temp": rng.normal(21.0, 2.0, 600).round(2),
                         "load": rng.normal(50.0, 5.0, 600).round(2)})
readings["power"] = 3.0 * readings["load"] + 0.5 * readings["temp"] + rng.normal(0, 1.0, 600)
part = readings[readings["sensor"] == "north"].copy()
part["temp"] = part["temp"] * 9 / 5 + 32
df = pd.DataFrame({"a": rng.normal(0.0, 1.0, 400), "b": rng.normal(0.0, 1.0, 400)})
current = df.iloc[200:].copy()
current["b"] = current["b"] + 1.5
Xc = current[["a", "b"]]
model = LinearRegression().fit(part[["temp", "load"]], part["power"])
print("north r2:", round(model.score(part[["temp", "load"]], part["power"]), 3))
