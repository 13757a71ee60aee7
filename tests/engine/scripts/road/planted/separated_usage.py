import os
import tempfile

import pandas as pd
from sklearn.model_selection import train_test_split

meters = pd.read_csv("meters.csv")
meters = meters[meters["usage"] >= 0]
sheet = meters.assign(usage=(meters["usage"] * 1000).map("{:,.0f}".format))
folder = tempfile.mkdtemp()
sheet.to_csv(os.path.join(folder, "sheet.csv"), index=False)
back = pd.read_csv(os.path.join(folder, "sheet.csv"))
back["usage"] = pd.to_numeric(back["usage"], errors="coerce") / 1000
train, test = train_test_split(back, test_size=0.3, random_state=2)
print(train["usage"].isna().mean())
