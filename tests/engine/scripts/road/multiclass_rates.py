import numpy as np
import pandas as pd
from sklearn.metrics import accuracy_score
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier

rng = np.random.default_rng(12)
loans = pd.DataFrame({"debt_ratio": rng.random(450), "late": rng.integers(0, 5, 450), "years": rng.integers(0, 30, 450)})
risk = pd.Series(np.where(loans["debt_ratio"] > 0.7, "high", np.where(loans["late"] + rng.integers(0, 2, 450) > 2, "mid", "low")), name="risk")
X_train, X_test, y_train, y_test = train_test_split(loans, risk, test_size=0.3, random_state=0)
tree = DecisionTreeClassifier(max_depth=3, random_state=0)
tree.fit(X_train, y_train)
print("accuracy:", accuracy_score(y_test, tree.predict(X_test)))
