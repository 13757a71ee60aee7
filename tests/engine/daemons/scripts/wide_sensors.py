"""A plant's 120 sensors (or as many as WIDE_SENSORS says), one of them stuck at its fault value in a batch of
rows, one recalibrated for the last quarter of the rows, and a model of its alarms trained on the earlier rows."""

import os

import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(11)
width = int(os.environ.get("WIDE_SENSORS", "120"))
names = [f"sensor_{number:03d}" for number in range(width)]
readings = pd.DataFrame(rng.uniform(40.0, 60.0, (400, width)).round(2), columns=names)
readings["alarm"] = (readings["sensor_007"] + readings["sensor_042"] > 100).astype(int)
patched = readings.copy()
# A batch of rows where sensor 7 was stuck at its fault value.
patched.loc[:19, "sensor_007"] = 9999.0
# Sensor 42 reads higher since its recalibration, in the rows the model is tested on.
patched.loc[300:, "sensor_042"] += 8.0
features = patched.drop(columns=["alarm"])
labels = patched["alarm"]
X_train, X_test, y_train, y_test = train_test_split(features, labels, test_size=0.25, shuffle=False)
model = LogisticRegression(max_iter=500)
model.fit(X_train, y_train)
print(f"accuracy {model.score(X_test, y_test):.3f}")
