"""A wide table of instruments' readings (200 columns, or as many as WIDE_COLUMNS says) split in time for a
model of an alarm; after the split the later part of instrument x7 reads far off, and a few others a little,
as a recalibration applied to the later readings only would leave them."""

import os

import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(5)
width = int(os.environ.get("WIDE_COLUMNS", "200"))
readings = pd.DataFrame(rng.normal(0.0, 1.0, (800, width)).round(3), columns=[f"x{number}" for number in range(width)])
alarm = (readings["x0"] + readings["x1"] > 0).astype(int)
early, late, early_alarm, late_alarm = train_test_split(readings, alarm, test_size=0.5, shuffle=False)
late = late.assign(x7=late["x7"] * 3.0 + 4.0, x3=late["x3"] + 0.6, x12=late["x12"] * 1.6, x30=late["x30"] - 0.5)
model = LogisticRegression(max_iter=300)
model.fit(early, early_alarm)
print(f"accuracy {model.score(late, late_alarm):.3f}")
