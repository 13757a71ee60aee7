import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(6)
cols = ["age", "income", "tenure", "calls", "plan", "region", "late_payments"]
customers = pd.DataFrame(rng.normal(size=(500, 7)), columns=cols)
customers["income"] = customers["income"] * 1000 + 30000
target = (customers["late_payments"] + 0.5 * customers["calls"] > 0.4).astype(int)
X_train, X_test, y_train, y_test = train_test_split(customers, target, test_size=0.3, random_state=0)
forest = RandomForestClassifier(n_estimators=30, random_state=0)
forest.fit(X_train, y_train)
importances = pd.Series(forest.feature_importances_, index=cols).sort_values()
print(importances.tail(3))
print("accuracy:", forest.score(X_test, y_test))
