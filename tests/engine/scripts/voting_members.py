from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import VotingClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.tree import DecisionTreeClassifier

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X = X[["mean radius", "mean texture", "worst area"]]
X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0)
vote = VotingClassifier([("linear", LogisticRegression(max_iter=1000)),
                         ("tree", DecisionTreeClassifier(max_depth=2, random_state=0))])
vote.fit(X_train, y_train)
scores = {"vote": vote.score(X_test, y_test)}
for name, member in vote.named_estimators_.items():
    scores[name] = member.score(X_test, y_test)
print({name: round(score, 4) for name, score in scores.items()})
