import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import Pipeline

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X = X[["mean radius", "mean texture", "mean concavity"]].copy()
holes = np.random.default_rng(2).random(X.shape) < 0.1
X = X.mask(holes)
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=4)
pipe = Pipeline([("impute", SimpleImputer(strategy="median")), ("model", LogisticRegression(max_iter=2000))])
pipe.fit(X_train, y_train)
print("accuracy:", pipe.score(X_test, y_test))
