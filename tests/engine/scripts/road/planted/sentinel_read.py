import pandas as pd
from sklearn.model_selection import train_test_split

meters = pd.read_csv("meters.csv")
meters = meters.set_index("meter_id")
summer, winter = train_test_split(meters, test_size=0.4, random_state=4)
print(summer["usage"].describe())
