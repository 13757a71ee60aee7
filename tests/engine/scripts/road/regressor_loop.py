import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestRegressor
from sklearn.linear_model import Lasso, Ridge
from sklearn.metrics import mean_absolute_error
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(9)
flats = pd.DataFrame({"area": rng.normal(70, 20, 400), "rooms": rng.integers(1, 6, 400),
                      "floor": rng.integers(0, 12, 400)})
rent = 12 * flats["area"] + 40 * flats["rooms"] + rng.normal(0, 60, 400)
X_train, X_test, y_train, ys = train_test_split(flats, rent, test_size=0.25, random_state=0)
errors = {}
for m in [Ridge(), Lasso(alpha=0.5), RandomForestRegressor(n_estimators=20, random_state=0)]:
    m.fit(X_train, y_train)
    errors[type(m).__name__] = mean_absolute_error(ys, m.predict(X_test))
print(errors)
