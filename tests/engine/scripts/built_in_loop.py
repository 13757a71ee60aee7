from sklearn.datasets import load_breast_cancer
from sklearn.metrics import accuracy_score
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier


def build(seed):
    X, y = load_breast_cancer(return_X_y=True, as_frame=True)
    X_train, X_test, y_train, y_test = train_test_split(X[["mean radius", "mean texture"]], y, random_state=seed)
    tree = DecisionTreeClassifier(max_depth=3, random_state=seed)
    tree.fit(X_train, y_train)
    return tree, X_test, y_test


scores = {}
for seed in [1, 2]:
    model, X_test, y_test = build(seed)
    scores[seed] = accuracy_score(y_test, model.predict(X_test))
    print(seed, round(scores[seed], 3))
