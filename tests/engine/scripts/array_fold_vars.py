import numpy as np
from sklearn.datasets import load_digits
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import KFold

X, y = load_digits(return_X_y=True)
X, y = X[:600], y[:600]
fold_accuracy = []
for train_idx, test_idx in KFold(3, shuffle=True, random_state=0).split(X):
    X_tr, X_va = X[train_idx], X[test_idx]
    y_tr, y_va = y[train_idx], y[test_idx]
    model = LogisticRegression(max_iter=2000)
    model.fit(X_tr, y_tr)
    pred = model.predict(X_va)
    fold_accuracy.append(float(np.mean(pred == y_va)))
print([round(accuracy, 4) for accuracy in fold_accuracy])
