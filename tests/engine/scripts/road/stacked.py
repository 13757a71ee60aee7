from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import StackingClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.naive_bayes import GaussianNB
from sklearn.tree import DecisionTreeClassifier

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X = X[["mean radius", "mean texture", "worst smoothness"]]
X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=1)
stack = StackingClassifier([("nb", GaussianNB()), ("tree", DecisionTreeClassifier(max_depth=3, random_state=0))],
                           final_estimator=LogisticRegression(), cv=3)
stack.fit(X_train, y_train)
print("accuracy:", stack.score(X_test, y_test))
