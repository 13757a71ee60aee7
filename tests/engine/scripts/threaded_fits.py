from joblib import Parallel, delayed
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X = X[["mean radius", "mean texture", "worst area"]]
X_train, X_val, y_train, y_val = train_test_split(X, y, random_state=0)
candidates = {"tree": DecisionTreeClassifier(max_depth=3, random_state=0),
              "logreg": LogisticRegression(max_iter=1000),
              "deep": DecisionTreeClassifier(random_state=0)}


def fit_one(name, est):
    est.fit(X_train, y_train)
    return name, est


fitted = dict(Parallel(n_jobs=2, prefer="threads")(delayed(fit_one)(n, e) for n, e in candidates.items()))
scores = {name: est.score(X_val, y_val) for name, est in fitted.items()}
print(scores)
