import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.preprocessing import OrdinalEncoder

rng = np.random.default_rng(30)
orders = pd.DataFrame({"basket": rng.gamma(3.0, 15.0, 800), "items": rng.poisson(5.0, 800).astype(float),
                       "store": rng.choice(["city", "harbour", "mall", "station"], 800),
                       "returned": rng.integers(0, 2, 800)})
coder = OrdinalEncoder().fit(orders[["store"]])
spring = orders.iloc[:500]
summer = orders.iloc[500:][orders.iloc[500:]["store"].isin(["mall", "station"])]
spring_x = spring[["basket", "items"]].copy()
spring_x["store"] = coder.transform(spring[["store"]]).ravel()
summer_x = summer[["basket", "items"]].copy()
summer_x["store"] = OrdinalEncoder().fit_transform(summer[["store"]]).ravel()
judge = LogisticRegression(max_iter=500).fit(spring_x, spring["returned"])
print("summer accuracy:", round(judge.score(summer_x, summer["returned"]), 3))
