import numpy as np
import pandas as pd


def with_rates(frame):
    return frame.assign(rate=frame["fare"] / frame["km"].clip(lower=0.5))


rng = np.random.default_rng(44)
trips = pd.DataFrame({"zone": rng.choice(["Z1", "Z2", "Z3", "Z9"], 900), "km": rng.gamma(3.0, 2.0, 900).round(2),
                      "fare": rng.lognormal(2.5, 0.4, 900).round(2), "riders": rng.integers(1, 5, 900)})
kept = (trips.query("riders >= 1").assign(fare=lambda d: np.where(d["zone"] == "Z9", d["fare"] * 100, d["fare"])).pipe(with_rates))
print(kept["fare"].max())
