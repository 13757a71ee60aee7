import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.ensemble import RandomForestClassifier
from sklearn.model_selection import train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder

rng = np.random.default_rng(3)
n = 360
loans = pd.DataFrame({"amount": rng.gamma(2.0, 5000, n).round(), "term": rng.choice([12, 24, 36], n),
                      "purpose": rng.choice(["car", "home", "study"], n), "income": rng.normal(40000, 9000, n)})
loans["repaid"] = np.where(loans["amount"] / loans["income"] < 0.3, "yes", "no")
features = loans.drop(columns="repaid")
X_train, X_test, y_train, y_test = train_test_split(features, loans["repaid"], random_state=0)
prepare = ColumnTransformer([("purpose", OneHotEncoder(), ["purpose"])], remainder="passthrough")
model = Pipeline([("prepare", prepare), ("forest", RandomForestClassifier(n_estimators=25, random_state=0))])
model.fit(X_train, y_train)
print("accuracy:", model.score(X_test, y_test))
