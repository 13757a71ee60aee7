import numpy as np
from sklearn.datasets import load_digits
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import KFold

X, y = load_digits(return_X_y=True)
X, y = X[:600], y[:600]
model = LogisticRegression(max_iter=2000)
fold_accuracy = []
# Two folds of 300 rows: each fold's test rows are as many as the other fold's training rows.
for train_idx, test_idx in KFold(2, shuffle=True, random_state=0).split(X):
    model.fit(X[train_idx], y[train_idx])
    pred = model.predict(X[test_idx])
    fold_accuracy.append(float(np.mean(pred == y[test_idx])))
print([round(accuracy, 4) for accuracy in fold_accuracy])
