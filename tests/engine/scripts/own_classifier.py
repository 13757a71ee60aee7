import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.datasets import load_wine
from sklearn.model_selection import train_test_split


class MajorityPerBin(BaseEstimator, ClassifierMixin):
    def __init__(self, column=0, bins=5):
        self.column = column
        self.bins = bins

    def fit(self, X, y):
        self.edges_ = np.quantile(X[:, self.column], np.linspace(0, 1, self.bins + 1)[1:-1])
        codes = np.digitize(X[:, self.column], self.edges_)
        self.classes_ = np.unique(y)
        self.table_ = {b: np.bincount(y[codes == b], minlength=len(self.classes_)).argmax() for b in range(self.bins)}
        return self

    def predict(self, X):
        codes = np.digitize(X[:, self.column], self.edges_)
        return self.classes_[[self.table_[code] for code in codes]]


X, y = load_wine(return_X_y=True)
X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=2)
clf = MajorityPerBin(column=6, bins=6)
clf.fit(X_train, y_train)
accuracy = clf.score(X_test, y_test)
print(round(accuracy, 3))
