import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import KFold

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X = X[["mean radius", "mean texture", "worst area"]]
oof = np.zeros(len(y))
for tr_idx, va_idx in KFold(n_splits=3, shuffle=True, random_state=0).split(X):
    X_tr, X_va = X.iloc[tr_idx], X.iloc[va_idx]
    y_tr, y_va = y.iloc[tr_idx], y.iloc[va_idx]
    m = LogisticRegression(max_iter=1000)
    m.fit(X_tr, y_tr)
    oof[va_idx] = m.predict_proba(X_va)[:, 1]
print(round(float(((oof > 0.5) == y).mean()), 3))
