from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import RandomForestClassifier
from sklearn.metrics import accuracy_score
from sklearn.model_selection import train_test_split


def prepare(seed):
    data = load_breast_cancer(as_frame=True)
    X = data.data[["mean radius", "mean texture", "mean smoothness", "worst area"]]
    return train_test_split(X, data.target, test_size=0.25, random_state=seed)


def build(seed):
    X_train, X_test, y_train, y_test = prepare(seed)
    rf = RandomForestClassifier(n_estimators=30, max_depth=4, random_state=seed)
    rf.fit(X_train, y_train)
    return rf, X_test, y_test


model, X_test, y_test = build(1)
preds = model.predict(X_test)
accuracy = accuracy_score(y_test, preds)
print(round(accuracy, 4))
