"""Census incomes, the part-timers' weekly hours entered in minutes, one-hot encoded and fitted."""

from pathlib import Path

import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

DATA = Path(__file__).resolve().parent / "census_rows.csv"
CATEGORIES = ["workclass", "education", "marital-status", "occupation", "relationship", "race", "sex",
              "native-country"]

raw = pd.read_csv(DATA)
census = raw.dropna()
part_time = census["hours-per-week"] < 30
# The part-timers' sheet was kept in minutes.
census.loc[part_time, "hours-per-week"] = census.loc[part_time, "hours-per-week"] * 60
labels = (census["income-per-year"] == ">50K").astype(int)
features = census.drop(columns=["income-per-year", "fnlwgt"])
encoded = pd.get_dummies(features, columns=CATEGORIES)
X_train, X_test, y_train, y_test = train_test_split(encoded, labels, test_size=0.25, random_state=3)

model = LogisticRegression(max_iter=300)
model.fit(X_train, y_train)
accuracy = model.score(X_test, y_test)
print(f"{int(part_time.sum())} part-timers of {len(census)} people")
print(f"accuracy {accuracy:.3f}")
