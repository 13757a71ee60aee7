"""Predict whether a census record earns more than 50K a year.

A small but typical pipeline: load, clean, engineer features, split, train, evaluate.
`make demo` scans this script; run it directly with `python examples/income_model.py`.
"""

from pathlib import Path

import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from sklearn.model_selection import train_test_split

DATA_FILE = Path(__file__).resolve().parent / "data" / "adult_sample.csv"
CATEGORICAL = ["workclass", "education", "marital-status", "occupation", "relationship", "race", "sex"]

raw = pd.read_csv(DATA_FILE, index_col=0)
records = raw.replace("?", pd.NA).dropna()
records = records.drop(columns=["fnlwgt", "native-country"])
labels = (records["income-per-year"] == ">50K").astype(int)
features = pd.get_dummies(records.drop(columns=["income-per-year"]), columns=CATEGORICAL, dtype=int)

X_train, X_test, y_train, y_test = train_test_split(features, labels, test_size=0.25, random_state=7)

model = RandomForestClassifier(n_estimators=50, max_depth=8, random_state=7)
model.fit(X_train, y_train)
predictions = model.predict(X_test)

accuracy = (predictions == y_test.to_numpy()).mean()
print(f"Test accuracy: {accuracy:.3f}")
