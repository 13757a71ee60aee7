import numpy as np
from sklearn.compose import TransformedTargetRegressor
from sklearn.datasets import load_diabetes
from sklearn.linear_model import Ridge
from sklearn.metrics import r2_score
from sklearn.model_selection import train_test_split

X, y = load_diabetes(return_X_y=True, as_frame=True)
X = X[["bmi", "bp", "s5"]]
X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0)
regressor = TransformedTargetRegressor(regressor=Ridge(alpha=0.5), func=np.log1p, inverse_func=np.expm1)
regressor.fit(X_train, y_train)
print("r2:", r2_score(y_test, regressor.predict(X_test)))
