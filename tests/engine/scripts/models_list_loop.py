from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier

X, y = load_breast_cancer(return_X_y=True)
X_train, X_test, y_train, y_test = train_test_split(X[:, :6], y, test_size=0.3, random_state=0)
scores = {}
for clf in [LogisticRegression(max_iter=3000), DecisionTreeClassifier(max_depth=2, random_state=0)]:
    clf.fit(X_train, y_train)
    scores[type(clf).__name__] = clf.score(X_test, y_test)
    print(type(clf).__name__, round(scores[type(clf).__name__], 3))
