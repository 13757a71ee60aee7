from sklearn.cluster import KMeans
from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import IsolationForest
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X = X[["mean radius", "mean texture", "worst area"]]
X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0)
flags = IsolationForest(random_state=0).fit_predict(X_train)
clusters = KMeans(n_clusters=2, n_init=10, random_state=0).fit(X_train)
groups = clusters.predict(X_test)
clf = LogisticRegression(max_iter=1000).fit(X_train, y_train)
accuracy = clf.score(X_test, y_test)
print(round(accuracy, 3), int((flags == -1).sum()), len(set(groups)))
