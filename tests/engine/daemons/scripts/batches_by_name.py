import numpy as np
import pandas as pd

rng = np.random.default_rng(8)
by_name = {}
for number in range(3):
    part = pd.DataFrame({"temp": rng.normal(20.0, 2.0, 150).round(2), "load": rng.uniform(0, 1, 150).round(3)},
                        index=range(number * 150, (number + 1) * 150))
    if number == 1:
        part.loc[part.index[:8], "temp"] = 900.0
    by_name[f"batch_{number}"] = part
joined = pd.concat(by_name.values())
listed = pd.concat([by_name[name] for name in sorted(by_name)])
