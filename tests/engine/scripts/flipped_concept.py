import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression

# Both halves of the frame hold the same rows, so only what the script does to one of them drifts.
frame = pd.DataFrame({"age": np.tile(np.linspace(20.0, 60.0, 60), 10),
                      "income": np.tile(np.linspace(20.0, 80.0, 30), 20)})
frame["label"] = (frame["age"] > 40).astype(int)
train = frame.iloc[:300]
recent = frame.iloc[300:]
relabelled = recent.assign(label=1 - recent["label"])
x_train = train[["age", "income"]]
y_train = train["label"]
x_test = relabelled[["age", "income"]]
y_test = relabelled["label"]
model = LogisticRegression()
model.fit(x_train, y_train)
predictions = model.predict(x_test)
