import numpy as np
import pandas as pd
from sklearn.metrics import accuracy_score
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier

rng = np.random.default_rng(3)
tickets = pd.DataFrame({"wait_hours": rng.gamma(2.0, 3.0, 400), "replies": rng.integers(0, 6, 400),
                        "channel": rng.integers(0, 3, 400)})
tickets["priority"] = np.where(tickets["wait_hours"] > 8, "high", np.where(tickets["replies"] > 2, "normal", "low"))
weights = tickets["priority"].map({"high": 3.0, "normal": 1.5, "low": 1.0})
features = tickets[["wait_hours", "replies", "channel"]]
X_train, X_test, y_train, y_test, w_train, w_test = train_test_split(
    features, tickets["priority"], weights, test_size=0.25, random_state=0)
model = DecisionTreeClassifier(max_depth=4, random_state=0)
model.fit(X_train, y_train, sample_weight=w_train)
print("accuracy:", accuracy_score(y_test, model.predict(X_test)))
