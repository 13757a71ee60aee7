import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import GroupKFold

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X = X[["mean radius", "mean texture", "mean smoothness"]]
clinic = np.arange(len(X)) % 12
for fold, (train_idx, test_idx) in enumerate(GroupKFold(n_splits=3).split(X, y, groups=clinic)):
    model = LogisticRegression(max_iter=2000)
    model.fit(X.iloc[train_idx], y.iloc[train_idx])
    print(f"fold {fold} accuracy:", model.score(X.iloc[test_idx], y.iloc[test_idx]))
