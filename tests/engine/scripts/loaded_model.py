import tempfile
from pathlib import Path

import joblib
from sklearn.datasets import load_iris
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score

iris = load_iris(as_frame=True).frame.sample(frac=1, random_state=0)
train, test = iris.iloc[:100], iris.iloc[100:]
features = ["sepal length (cm)", "sepal width (cm)"]
clf = LogisticRegression(max_iter=500).fit(train[features], train["target"])
with tempfile.TemporaryDirectory() as folder:
    path = Path(folder) / "iris.joblib"
    joblib.dump(clf, path)
    model = joblib.load(path)
pred = model.predict(test[features])
accuracy = accuracy_score(test["target"], pred)
print(round(accuracy, 3))
