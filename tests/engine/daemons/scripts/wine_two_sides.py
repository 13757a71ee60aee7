"""Wines split for a model of their cultivar; after the split the held-out part's alcohol and magnesium are
read a hundredfold, and, by another slip, the training part's ash and its proline above 1000 are doubled."""

from sklearn.datasets import load_wine
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

wine = load_wine(as_frame=True).frame
features = wine.drop(columns="target")
labels = wine["target"]
X_train, X_test, y_train, y_test = train_test_split(features, labels, test_size=0.3, random_state=3)
X_test = X_test.assign(alcohol=X_test["alcohol"] * 100, magnesium=X_test["magnesium"] * 100)
X_train = X_train.assign(ash=X_train["ash"] * 2, proline=X_train["proline"].mask(X_train["proline"] > 1000, 2500.0))
model = LogisticRegression(max_iter=5000).fit(X_train, y_train)
print(f"accuracy {model.score(X_test, y_test):.3f}")
