"""One frame reassigned step after step, as a feature-building loop does."""

import os

import numpy as np
import pandas as pd

STEPS = int(os.environ.get("OVIX_BENCH_REBINDINGS", "2000"))

rng = np.random.default_rng(0)
frame = pd.DataFrame({"price": rng.normal(100, 10, 2000), "units": rng.integers(1, 50, 2000)})
for step in range(STEPS):
    frame = frame.assign(total=frame["price"] * frame["units"] + step)
result = frame.describe()
