import pandas as pd
from sklearn.model_selection import train_test_split

from meter_tools import in_watt_hours

meters = pd.read_csv("meters.csv")
meters = meters[meters["usage"] >= 0]
converted = in_watt_hours(meters)
train, test = train_test_split(converted, test_size=0.25, random_state=7)
print(train["usage"].describe())
