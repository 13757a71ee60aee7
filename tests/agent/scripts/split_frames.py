import pandas as pd
from sklearn.model_selection import train_test_split

people = pd.DataFrame({"age": [20.0, 35.0, 41.0, 52.0, 29.0, 63.0], "paid": [0, 1, 1, 0, 1, 0]})
X_train, X_test, y_train, y_test = train_test_split(people[["age"]], people["paid"], test_size=0.5, random_state=0)
