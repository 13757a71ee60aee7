import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier

rng = np.random.default_rng(81)
sessions = pd.DataFrame({"pages": rng.poisson(5.0, 800).astype(float), "seconds": rng.gamma(2.0, 60.0, 800),
                         "device": rng.choice(["phone", "desk"], 800)})
sessions["bought"] = (sessions["pages"] + rng.normal(0.0, 1.0, 800) > 5).astype(int)
fit_rows = sessions.iloc[:560]
later = sessions.iloc[560:].copy()
later["bought"] = np.where(later["device"] == "desk", 1 - later["bought"], later["bought"])
forest = RandomForestClassifier(n_estimators=30, max_depth=4, random_state=0).fit(fit_rows[["pages", "seconds"]],
                                                                                  fit_rows["bought"])
print("later accuracy:", forest.score(later[["pages", "seconds"]], later["bought"]))
