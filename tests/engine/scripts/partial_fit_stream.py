import numpy as np
import pandas as pd
from sklearn.linear_model import SGDClassifier
from sklearn.preprocessing import StandardScaler

rng = np.random.default_rng(1)
rows = 2000
frame = pd.DataFrame({"a": rng.normal(50, 10, rows), "b": rng.normal(0, 5, rows)})
frame["label"] = (frame["a"] / 10 + frame["b"] + rng.normal(0, 1, rows) > 5).astype(int)
X_stream, y_stream = frame[["a", "b"]], frame["label"]
X_new, y_new = X_stream.iloc[1500:], y_stream.iloc[1500:]
scaler = StandardScaler().fit(X_stream.iloc[:1500])
sgd = SGDClassifier(random_state=0)
for start in range(0, 1500, 500):
    batch = scaler.transform(X_stream.iloc[start:start + 500])
    sgd.partial_fit(batch, y_stream.iloc[start:start + 500], classes=[0, 1])
accuracy = sgd.score(scaler.transform(X_new), y_new)
print(round(accuracy, 3))
