import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import Pipeline, make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

rng = np.random.default_rng(17)
customers = pd.DataFrame({"customer_id": np.arange(1000, 1500), "tenure": rng.integers(1, 72, 500).astype(float),
                          "monthly": rng.normal(60.0, 20.0, 500).round(2),
                          "plan": rng.choice(["basic", "plus", None], 500, p=[0.6, 0.3, 0.1]),
                          "region": rng.choice(["east", "west", "north"], 500)})
customers["churn"] = ((customers["tenure"] < 15) ^ (rng.random(500) < 0.1)).astype(int)
usage = customers.melt(id_vars="customer_id", value_vars=["tenure", "monthly"], var_name="measure")
long_tenure = customers["tenure"] > 24
cols = ["tenure", "monthly", "plan", "region"]
X = customers[cols]
y = customers["churn"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
prep = ColumnTransformer([("num", StandardScaler(), ["tenure", "monthly"]),
                          ("cat", make_pipeline(SimpleImputer(strategy="most_frequent"),
                                                OneHotEncoder(handle_unknown="ignore")), ["plan", "region"])])
model = Pipeline([("prep", prep), ("clf", LogisticRegression(max_iter=1000))]).fit(X_train, y_train)
predicted = model.predict(X_test).astype(int)
print("churn accuracy:", model.score(X_test, y_test))
print("long tenure share:", round(float(long_tenure.mean()), 3), "usage rows:", len(usage))
