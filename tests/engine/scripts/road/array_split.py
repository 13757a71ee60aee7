import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.neighbors import KNeighborsClassifier

X, y = load_breast_cancer(return_X_y=True)
X = X[:, [0, 1, 23]]
order = np.random.default_rng(0).permutation(len(X))
X_train, X_test = np.split(X[order], [400])
y_train, y_test = np.split(y[order], [400])
knn = KNeighborsClassifier(n_neighbors=7).fit(X_train, y_train)
print("accuracy:", knn.score(X_test, y_test))
