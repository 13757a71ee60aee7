"""Train on census records whose working hours were filtered and then rescaled.

Two preparation steps stand between the raw table and the model: complete records are kept, then the
weekly hours are rescaled to a share of a full-time week. The data-differential analysis follows the
model's training data back through both steps and tells which one changed the data's moments.
Run it directly with `python examples/rescaled_hours.py`.
"""

from pathlib import Path

import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

DATA_FILE = Path(__file__).resolve().parent / "data" / "adult_sample.csv"
FULL_TIME_HOURS = 40

raw = pd.read_csv(DATA_FILE, index_col=0)
census = raw[["age", "education-num", "hours-per-week", "income-per-year"]]
complete = census[census["hours-per-week"].notna() & (census["age"] < 90)]
rescaled = complete.assign(**{"hours-per-week": complete["hours-per-week"] / FULL_TIME_HOURS})

features = rescaled.drop(columns=["income-per-year"])
labels = (rescaled["income-per-year"] == ">50K").astype(int)
X_train, X_test, y_train, y_test = train_test_split(features, labels, test_size=0.25, random_state=7)

model = LogisticRegression(max_iter=500)
model.fit(X_train, y_train)
print(f"Test accuracy: {model.score(X_test, y_test):.3f}")
