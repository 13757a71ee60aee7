import numpy as np
import pandas as pd

rng = np.random.default_rng(1)
people = pd.DataFrame({"age": rng.integers(18, 80, 400), "income": rng.normal(50, 10, 400),
                       "visits": rng.integers(0, 5, 400), "segment": rng.choice(["a", "b"], 400), "visit_id": np.arange(400) / 2})
cleaned = people.dropna()
young = cleaned[cleaned["age"] < 40]
