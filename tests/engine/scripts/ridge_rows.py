import numpy as np
import pandas as pd
from sklearn.datasets import load_diabetes
from sklearn.linear_model import Ridge
from sklearn.metrics import mean_absolute_error

X, y = load_diabetes(return_X_y=True, as_frame=True)
order = np.random.default_rng(0).permutation(len(y))
train_idx, test_idx = order[:300], order[300:]
ridge = Ridge(alpha=0.5)
ridge.fit(X.iloc[train_idx], y.iloc[train_idx])
# New rows of the same columns, numbered from 0 as the frame's own first rows are: no labels of theirs exist.
new = pd.DataFrame(np.random.default_rng(1).normal(0, 0.05, (5, X.shape[1])), columns=X.columns)
forecast = ridge.predict(new)
pred = ridge.predict(X.iloc[test_idx])
print(round(mean_absolute_error(y.iloc[test_idx], pred), 2))
