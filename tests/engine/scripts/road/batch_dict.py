import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression

rng = np.random.default_rng(11)
frames = {}
for number in range(3):
    batch = pd.DataFrame({"age": rng.normal(40 + 4 * number, 9, 250), "visits": rng.poisson(3 + number, 250)})
    batch["bought"] = (batch["age"] / 10 + batch["visits"] + rng.normal(0, 1.5, 250) > 8).astype(int)
    frames[f"batch_{number}"] = batch
train = pd.concat([frames["batch_0"], frames["batch_1"]], ignore_index=True)
model = LogisticRegression(max_iter=1000).fit(train[["age", "visits"]], train["bought"])
for name, batch in frames.items():
    print(f"{name} accuracy:", model.score(batch[["age", "visits"]], batch["bought"]))
