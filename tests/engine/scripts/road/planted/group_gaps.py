import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(38)
loans = pd.DataFrame({"branch": rng.choice(["north", "east", "west"], 700, p=[0.05, 0.45, 0.5]),
                      "income": rng.lognormal(10.0, 0.5, 700), "term": rng.choice([12.0, 24.0, 36.0], 700)})
loans.loc[loans.index[::41], "term"] = np.nan
loans.loc[loans["branch"] != "north", "income"] = np.nan
train_loans, test_loans = train_test_split(loans, test_size=0.3, random_state=6)
print(train_loans["income"].isna().mean())
