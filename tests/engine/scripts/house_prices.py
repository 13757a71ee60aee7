import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(0)
n = 300
homes = pd.DataFrame({
    "house_id": np.arange(1000, 1000 + n),
    "price": rng.normal(250_000, 40_000, n).round(2),
    "area": rng.uniform(40, 250, n),
    "review": [f"review {i}: the house is {'bright' if i % 3 else 'small'}" for i in range(n)],
    "sold": rng.integers(0, 2, n),
})
X = homes[["price", "area"]].to_numpy()
y = homes["sold"].to_numpy()
X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0)
model = LogisticRegression().fit(X_train, y_train)
pred = model.predict(X_test)
residuals = y_test - pred
positions = np.arange(len(pred))
accuracy = (pred == y_test).mean()
