from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X = X[["mean radius", "mean texture"]]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0)
model = DecisionTreeClassifier(max_depth=1, random_state=0)
model.fit(X_train, y_train)
scores = [model.score(X_test, y_test)]
model.set_params(max_depth=6)
model.fit(X_train, y_train)
scores.append(model.score(X_test, y_test))
print([round(score, 4) for score in scores])
