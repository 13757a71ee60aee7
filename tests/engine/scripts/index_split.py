import numpy as np
from sklearn.datasets import load_digits
from sklearn.linear_model import LogisticRegression

X, y = load_digits(return_X_y=True)
n = len(y)
rng = np.random.default_rng(0)
order = np.argsort(X[:, 36] + rng.uniform(0, 4, n))  # the test rows are the ones brightest at pixel 36
train_idx, test_idx = order[:1300], order[1300:]
X_train, y_train = X[train_idx], y[train_idx]
X_test, y_test = X[test_idx], y[test_idx]
clf = LogisticRegression(max_iter=2000)
clf.fit(X_train, y_train)
predictions = clf.predict(X_test)
accuracy = (predictions == y_test).mean()
print(round(accuracy, 3))
