import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier

rng = np.random.default_rng(3)
frame = pd.DataFrame(rng.normal(size=(600, 3)), columns=["a", "b", "c"])
frame["y"] = (frame["a"] + 0.3 * frame["b"] > 0).astype(int)
features = ["a", "b", "c"]
X_train, X_test, y_train, ridge_named_y = train_test_split(frame[features], frame["y"], random_state=0)

model = LogisticRegression()
model.fit(X_train, y_train)
ridge_named = model
print("first", ridge_named.score(X_test, ridge_named_y))

model = DecisionTreeClassifier(max_depth=3, random_state=0)
model.fit(X_train, y_train)
lin_c = model
y_test = ridge_named_y
accuracy = lin_c.score(X_test, y_test)
print("second", accuracy)


def evaluate(model, X, y):
    return model.score(X, y)


X_hold, y_hold = X_test.iloc[:100], y_test.iloc[:100]
forest = RandomForestClassifier(n_estimators=20, random_state=0).fit(X_train, y_train)
print("third", evaluate(forest, X_hold, y_hold))
