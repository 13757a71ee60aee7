"""Wines split for a model of their cultivar; after the split the training part's proline is, by a slip,
tripled and its labels shifted by one, so the model learns from rows unlike those it is scored on."""

from sklearn.datasets import load_wine
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

wine = load_wine(as_frame=True).frame
features = wine.drop(columns="target")
labels = wine["target"]
X_train, X_test, y_train, y_test = train_test_split(features, labels, test_size=0.3, random_state=3)
X_train = X_train.assign(proline=X_train["proline"] * 3)
y_train = (y_train + 1) % 3
model = LogisticRegression(max_iter=5000).fit(X_train, y_train)
print(f"accuracy {model.score(X_test, y_test):.3f}")
