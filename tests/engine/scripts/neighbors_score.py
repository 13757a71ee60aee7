from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import train_test_split
from sklearn.neighbors import KNeighborsClassifier

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X_tr, X_te, y_tr, y_te = train_test_split(X[["mean radius", "mean texture"]], y, random_state=0)
knn = KNeighborsClassifier(n_neighbors=7)
knn.fit(X_tr, y_tr)
accuracy = knn.score(X_te, y_te)
print(round(accuracy, 3))
