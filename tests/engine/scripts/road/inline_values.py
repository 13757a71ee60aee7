from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score
from sklearn.model_selection import train_test_split

data = load_breast_cancer(as_frame=True).frame
cols = ["mean radius", "mean texture", "mean smoothness"]
train_df, test_df = train_test_split(data, test_size=0.3, random_state=1)
clf = LogisticRegression(max_iter=2000).fit(train_df[cols].values, train_df["target"].values)
print("values accuracy:", accuracy_score(test_df["target"].values, clf.predict(test_df[cols].values)))
other = LogisticRegression(max_iter=2000).fit(train_df[cols[1:]].to_numpy(), train_df["target"].to_numpy())
print("to_numpy accuracy:", accuracy_score(test_df["target"], other.predict(test_df[cols[1:]].to_numpy())))
