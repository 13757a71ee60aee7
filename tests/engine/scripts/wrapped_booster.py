import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, TransformerMixin
from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline


class BoosterWrapper(BaseEstimator, ClassifierMixin):
    """Hands its inner booster arrays, as boosting libraries' scikit-learn wrappers do."""

    def __init__(self, n_estimators=20):
        self.n_estimators = n_estimators

    def fit(self, X, y):
        self._booster = GradientBoostingClassifier(n_estimators=self.n_estimators, random_state=0)
        self._booster.fit(np.asarray(X, dtype=float), np.asarray(y))
        self.classes_ = self._booster.classes_
        return self

    def predict(self, X):
        return self._booster.predict(np.asarray(X, dtype=float))


class LogArea(BaseEstimator, TransformerMixin):
    def fit(self, X, y=None):
        return self

    def transform(self, X):
        X = X.copy()
        X["worst area"] = np.log1p(X["worst area"])
        return X


data = load_breast_cancer(as_frame=True)
features = data.frame[["mean radius", "mean texture", "mean smoothness", "worst area"]]
X_train, X_test, y_train, y_test = train_test_split(features, data.frame["target"], random_state=4)
wrapped = make_pipeline(LogArea(), BoosterWrapper())
wrapped.fit(X_train, y_train)
accuracy = wrapped.score(X_test, y_test)
print(round(accuracy, 3))
