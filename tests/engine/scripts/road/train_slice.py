import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(8)
plants = pd.DataFrame({"height": rng.normal(40, 8, 500), "leaves": rng.integers(4, 30, 500),
                       "soil_ph": rng.normal(6.5, 0.6, 500)})
healthy = (((plants["height"] > 38) & (plants["soil_ph"] > 6.2)) ^ (rng.random(500) < 0.15)).astype(int)
X_train, X_test, y_train, y_test = train_test_split(plants, healthy, test_size=0.3, random_state=0)
forest = RandomForestClassifier(n_estimators=30, random_state=0)
forest.fit(X_train, y_train)
print("train accuracy:", forest.score(X_train.iloc[:100], y_train.iloc[:100]))
print("test accuracy:", forest.score(X_test, y_test))
