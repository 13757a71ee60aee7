import pandas as pd

df = pd.DataFrame({"age": [30, 50, 20, 60, 35, 25, 41, 33], "hours": [1.0, 2, 3, 4, 5, 6, 7, 8]})
df = df.assign(z=df["hours"] * 2)
young = df[df["age"] < 40]
