from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import GridSearchCV, cross_validate, train_test_split

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X = X[["mean radius", "mean texture", "worst smoothness"]]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=9)
search = GridSearchCV(LogisticRegression(max_iter=2000), {"C": [0.01, 1]}, cv=3)
search.fit(X_train, y_train)
best = search.best_estimator_
best_accuracy = (best.predict(X_test) == y_test).mean()
cv = cross_validate(LogisticRegression(C=0.01, max_iter=2000), X_train, y_train, cv=3, return_estimator=True)
first = cv["estimator"][0]
first_accuracy = first.score(X_test, y_test)
print(round(best_accuracy, 3), round(first_accuracy, 3))
