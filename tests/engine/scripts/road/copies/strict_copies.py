import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

# As teams do in CI: setting on what may be a copy stops the run.
pd.set_option("mode.chained_assignment", "raise")

readings = pd.read_csv("meters.csv").replace(-999.0, np.nan).dropna()
readings["log_usage"] = np.log1p(readings["usage"])
heavy = pd.read_csv("meters.csv").query("usage > 100")
heavy["phase_two"] = heavy["phase"] == 2
usage = pd.read_csv("meters.csv")["usage"]
usage[0] = 0.0
train, test = train_test_split(readings, test_size=0.3, random_state=3)
model = LogisticRegression().fit(train[["usage", "log_usage"]], train["phase"] == 1)
print("accuracy", round(model.score(test[["usage", "log_usage"]], test["phase"] == 1), 3))
