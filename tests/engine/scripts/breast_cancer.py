import numpy as np
from sklearn.compose import ColumnTransformer
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

data = load_breast_cancer(as_frame=True)
frame = data.frame[["mean radius", "mean texture", "mean smoothness", "worst area", "target"]].copy()
frame["grade"] = np.where(frame["mean radius"] > 15, "high", "low")
frame["note"] = [f"patient {n} seen" for n in range(len(frame))]
features = frame.drop(columns=["target"])
labels = frame["target"]
x_train, x_test, y_train, y_test = train_test_split(features, labels, test_size=0.3, random_state=0)
numeric = ["mean radius", "mean texture", "mean smoothness", "worst area"]
model = Pipeline([("prepare", ColumnTransformer([("scale", StandardScaler(), numeric),
                                                 ("encode", OneHotEncoder(), ["grade"])])),
                  ("classify", LogisticRegression(max_iter=1000))])
model.fit(x_train, y_train)
predictions = model.predict(x_test)
print(round(float((predictions == y_test).mean()), 3))
