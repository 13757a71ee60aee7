from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import KFold, cross_validate

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X = X[["mean radius", "mean texture", "worst smoothness"]]
folds = KFold(n_splits=3, shuffle=True, random_state=4)
cv = cross_validate(LogisticRegression(max_iter=2000), X, y, cv=folds, return_estimator=True, return_indices=True)
for estimator, test_idx in zip(cv["estimator"], cv["indices"]["test"]):
    print("fold accuracy:", estimator.score(X.iloc[test_idx], y.iloc[test_idx]))
