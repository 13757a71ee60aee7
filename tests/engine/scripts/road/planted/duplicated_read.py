import pandas as pd

visits = pd.read_csv("visits.csv")
visits = visits.sort_values("minutes").reset_index(drop=True)
long_visits = visits[visits["minutes"] > 3.0]
print(len(long_visits))
