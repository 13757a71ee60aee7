import yaml
from sklearn.datasets import load_diabetes
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

with open("train_config.yaml") as handle:
    config = yaml.safe_load(handle)

diabetes = load_diabetes(as_frame=True, scaled=False).frame
diabetes["high"] = (diabetes["target"] > config["threshold"]).astype(int)
X = diabetes[config["features"]]
y = diabetes["high"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=config["test_size"], random_state=0)
clf = LogisticRegression(**config["model"]).fit(X_train, y_train)
print("accuracy:", clf.score(X_test, y_test))
