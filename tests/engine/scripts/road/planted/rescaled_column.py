import numpy as np
import pandas as pd

rng = np.random.default_rng(51)
sales = pd.DataFrame({"price": rng.lognormal(4.0, 0.3, 650).round(2), "units": rng.integers(1, 40, 650)})
sales.loc[sales.index[-9:], "price"] = 250000.0
in_thousands = sales.assign(price=sales.price / 1000)
print(in_thousands["price"].max())
