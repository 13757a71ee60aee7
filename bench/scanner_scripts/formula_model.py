"""An ordinary least squares model written as a statsmodels formula."""

import os

import numpy as np
import pandas as pd
import statsmodels.formula.api as smf

ROWS = max(100, int(5_000 * float(os.environ.get("OVIX_BENCH_SIZE", "1"))))

rng = np.random.default_rng(7)
sales = pd.DataFrame(
    {
        "price": rng.uniform(5, 50, ROWS),
        "advertising": rng.uniform(0, 10, ROWS),
        "store": rng.choice(["city", "mall", "outlet"], ROWS),
    }
)
sales["units"] = 200 - 3 * sales["price"] + 8 * sales["advertising"] + rng.normal(0, 10, ROWS)

fitted = smf.ols("units ~ price + advertising + C(store)", data=sales).fit()
summary = fitted.summary()
forecast = fitted.predict(sales.head(20))
