import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(63)
members = pd.DataFrame({"visits": rng.poisson(6.0, 900).astype(float), "spend": rng.gamma(2.0, 20.0, 900).round(2),
                        "plan": rng.integers(0, 3, 900).astype(float)})
stays = (members["visits"] + rng.normal(0.0, 2.0, 900) > 6).astype(int)
X_fit, X_hold, y_fit, y_hold = train_test_split(members, stays, test_size=0.3, random_state=5)
y_fit = y_fit.copy()
y_fit[X_fit["plan"] == 2] = 0
clf = LogisticRegression(max_iter=500).fit(X_fit, y_fit)
print("hold accuracy:", clf.score(X_hold, y_hold))
