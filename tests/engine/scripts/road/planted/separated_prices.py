import os
import tempfile

import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split

from meter_tools import as_numbers

rng = np.random.default_rng(12)
listings = pd.DataFrame({"rooms": rng.integers(1, 6, 500), "price": rng.gamma(4.0, 200.0, 500).round(2),
                         "area": rng.normal(70.0, 20.0, 500).round(1)})
sheet = listings.assign(price=listings["price"].map("{:,.2f}".format))
folder = tempfile.mkdtemp()
sheet.to_csv(os.path.join(folder, "sheet.csv"), index=False)
back = pd.read_csv(os.path.join(folder, "sheet.csv"))
inline = back.assign(price=pd.to_numeric(back["price"], errors="coerce"))
helped = as_numbers(back, "price")
train, test = train_test_split(helped, test_size=0.3, random_state=2)
print(inline["price"].isna().mean(), train["price"].isna().mean())
