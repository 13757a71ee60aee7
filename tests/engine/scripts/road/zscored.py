import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(5)
accounts = pd.DataFrame({"spend": rng.lognormal(4.0, 0.6, 500), "visits": rng.poisson(6, 500).astype(float)})
scaled = (accounts - accounts.mean()) / accounts.std()
churned = (scaled["spend"] - scaled["visits"] + rng.normal(0, 0.7, 500) > 0.3).astype(int)
X_train, X_test, y_train, y_test = train_test_split(scaled, churned, test_size=0.3, random_state=0)
model = LogisticRegression()
model.fit(X_train, y_train)
print("accuracy:", model.score(X_test, y_test))
