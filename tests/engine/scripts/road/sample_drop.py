from sklearn.datasets import load_wine
from sklearn.ensemble import GradientBoostingClassifier

wine = load_wine(as_frame=True).frame[["alcohol", "malic_acid", "proline", "hue", "target"]]
train = wine.sample(frac=0.7, random_state=5)
test = wine.drop(train.index)
booster = GradientBoostingClassifier(n_estimators=30, random_state=0)
booster.fit(train.drop(columns=["target"]), train["target"])
print("accuracy:", booster.score(test.drop(columns=["target"]), test["target"]))
