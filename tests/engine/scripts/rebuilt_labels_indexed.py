import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(8)
n = 500
loans = pd.DataFrame({"amount": rng.gamma(3.0, 900.0, n), "term": rng.choice([12, 24, 36], n)})
loans["repaid"] = (loans["amount"] < 2500).astype(float)
X_tr, X_te, y_tr, y_te = train_test_split(loans[["amount", "term"]], loans["repaid"], test_size=0.3, random_state=2)
y_te = pd.Series(np.where(X_te["term"] == 36, 1.0 - y_te, y_te), index=y_te.index, name="outcome")
model = LogisticRegression(max_iter=500).fit(X_tr, y_tr)
print(round(model.score(X_te, y_te), 3))
