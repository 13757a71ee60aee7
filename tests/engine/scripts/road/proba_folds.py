import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, roc_auc_score
from sklearn.model_selection import StratifiedKFold

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X = X[["mean radius", "mean texture", "mean concavity"]]
oof = np.zeros(len(X))
for fold, (tr, va) in enumerate(StratifiedKFold(n_splits=3, shuffle=True, random_state=0).split(X, y)):
    m = LogisticRegression(max_iter=2000)
    m.fit(X.iloc[tr], y.iloc[tr])
    oof[va] = m.predict_proba(X.iloc[va])[:, 1]
    predicted = m.predict(X.iloc[va])
    print(f"fold {fold} accuracy:", accuracy_score(y.iloc[va], predicted))
print("auc", roc_auc_score(y, oof))
