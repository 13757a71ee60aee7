import polars as pl
from sklearn.datasets import load_iris
from sklearn.linear_model import LogisticRegression

iris = pl.from_pandas(load_iris(as_frame=True).frame).sample(fraction=1.0, shuffle=True, seed=0)
features = ["sepal length (cm)", "petal length (cm)"]
train, test = iris.head(110), iris.tail(40)
model = LogisticRegression(max_iter=1000)
model.fit(train.select(features).to_pandas(), train["target"].to_pandas())
print("accuracy:", model.score(test.select(features).to_pandas(), test["target"].to_pandas()))
