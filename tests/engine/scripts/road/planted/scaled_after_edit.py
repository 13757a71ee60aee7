import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

rng = np.random.default_rng(12)
plots = pd.DataFrame({"rain": rng.gamma(2.0, 30.0, 800).round(1), "sun": rng.normal(6.0, 1.5, 800).round(2),
                      "soil": rng.choice([1.0, 2.0, 3.0, 4.0], 800)})
plots.loc[plots.index[::23], "rain"] = plots["rain"] * 40
scaled = StandardScaler().fit_transform(plots)
fit_rows, check_rows = train_test_split(scaled, test_size=0.25, random_state=8)
print(fit_rows.shape)
