from sklearn.datasets import load_breast_cancer
from sklearn.metrics import accuracy_score
from sklearn.model_selection import TimeSeriesSplit
from sklearn.tree import DecisionTreeClassifier

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X = X[["mean radius", "worst texture", "worst area"]]
model = DecisionTreeClassifier(max_depth=3, random_state=0)
for train_idx, test_idx in TimeSeriesSplit(n_splits=3).split(X):
    model.fit(X.iloc[train_idx], y.iloc[train_idx])
    pred = model.predict(X.iloc[test_idx])
    print("fold accuracy:", accuracy_score(y.iloc[test_idx], pred))
