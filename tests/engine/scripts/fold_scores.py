from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score
from sklearn.model_selection import KFold
from tqdm import tqdm

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X = X[["mean radius", "mean texture", "worst area"]]
fold_accuracy = []
for fold, (tr, va) in enumerate(tqdm(KFold(n_splits=3, shuffle=True, random_state=0).split(X))):
    model = LogisticRegression(max_iter=1000)
    model.fit(X.iloc[tr], y.iloc[tr])
    fold_accuracy.append(accuracy_score(y.iloc[va], model.predict(X.iloc[va])))
print(fold_accuracy)
