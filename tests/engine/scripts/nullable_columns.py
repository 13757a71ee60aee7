import numpy as np
import pandas as pd
from sklearn.ensemble import HistGradientBoostingClassifier
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(21)
n = 500
members = pd.DataFrame({"visits": rng.poisson(4, n), "spend": rng.gamma(2.0, 30.0, n),
                        "tier": rng.choice(["t1", "t2", "t3"], n)})
members["visits"] = members["visits"].astype("Int64")
members.loc[members.index % 17 == 0, "visits"] = pd.NA
members["tier"] = members["tier"].str[1:].astype("Int64")
members["left"] = (members["spend"] > 60).astype("Int64")
train, test = train_test_split(members, test_size=0.4, random_state=1)
features = ["visits", "spend", "tier"]
clf = HistGradientBoostingClassifier(max_iter=30).fit(train[features], train["left"])
print(round(clf.score(test[features], test["left"]), 3))
