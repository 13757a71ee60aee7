from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score
from sklearn.model_selection import KFold, TimeSeriesSplit

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X = X[["mean radius", "mean texture", "worst area"]]
model = LogisticRegression(max_iter=1000)
fold_accuracy = []
# Training folds of growing size, then test folds of 143 and 142 rows.
for splitter in (TimeSeriesSplit(3), KFold(4)):
    for train_idx, test_idx in splitter.split(X):
        model.fit(X.iloc[train_idx], y.iloc[train_idx])
        pred = model.predict(X.iloc[test_idx])
        fold_accuracy.append(accuracy_score(y.iloc[test_idx], pred))
print([round(accuracy, 4) for accuracy in fold_accuracy])
