import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

data = load_breast_cancer(as_frame=True)
frame = data.frame[["mean radius", "mean texture", "mean smoothness", "worst area", "target"]].copy()
frame["note"] = [f"patient {n} seen" for n in range(len(frame))]
features = frame.drop(columns=["target"])
labels = frame["target"]
x_train, x_test, y_train, y_test = train_test_split(features, labels, test_size=0.3, random_state=0)
numeric = ["mean radius", "mean texture", "mean smoothness", "worst area"]
model = LogisticRegression(max_iter=1000)
model.fit(x_train[numeric], y_train)
predictions = model.predict(x_test[numeric])
print(round(float((predictions == y_test).mean()), 3))
