import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(2)
frame = pd.DataFrame(rng.normal(size=(400, 3)), columns=["f1", "f2", "f3"])
noise = rng.random(400) < 0.1
label = ((frame["f1"] > 0) ^ noise).astype(int)
X_train, X_test, y_train, y_test = train_test_split(frame, label, test_size=0.25, random_state=0)
clf = LogisticRegression()
clf.fit(X_train, y_train)
print("accuracy:", clf.score(X_test, y_test))
