import lightgbm as lgb
import numpy as np
import xgboost as xgb
from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import train_test_split

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X = X[["mean radius", "mean texture", "mean smoothness", "worst area"]]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=5)
booster = lgb.train({"objective": "binary", "num_leaves": 7, "verbose": -1, "seed": 0},
                    lgb.Dataset(X_train, label=y_train), num_boost_round=30)
lgb_scores = booster.predict(X_test)
print("lightgbm accuracy:", np.mean((lgb_scores > 0.5) == y_test))
dtrain = xgb.DMatrix(X_train, label=y_train)
dtest = xgb.DMatrix(X_test, label=y_test)
xgb_booster = xgb.train({"objective": "binary:logistic", "max_depth": 3, "seed": 0}, dtrain, num_boost_round=30)
xgb_scores = xgb_booster.predict(dtest)
print("xgboost accuracy:", np.mean((xgb_scores > 0.5) == y_test))
# Built of arrays the scan cannot read again: the engine names it as a model it cannot test.
unread = xgb.train({"objective": "binary:logistic", "seed": 0}, xgb.DMatrix(X_train.to_numpy(), label=y_train.to_numpy()),
                   num_boost_round=10)
unread_scores = unread.predict(xgb.DMatrix(X_test.to_numpy()))
