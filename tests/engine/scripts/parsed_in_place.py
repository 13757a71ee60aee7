import numpy as np
import pandas as pd
from sklearn.linear_model import Ridge

rng = np.random.default_rng(31)
plants = pd.DataFrame({"plant": np.arange(30), "q1": rng.normal(40, 4, 30), "q2": rng.normal(42, 4, 30),
                       "q3": rng.normal(44, 4, 30), "q4": rng.normal(46, 4, 30)})
output = plants.melt(id_vars="plant", var_name="quarter", value_name="tons")
output["quarter"] = output["quarter"].str.lstrip("q").astype(int)
early = output[output["quarter"] < 4]
late = output[output["quarter"] == 4]
ridge = Ridge().fit(early[["plant", "quarter"]], early["tons"])
print(round(ridge.score(late[["plant", "quarter"]], late["tons"]), 3))
