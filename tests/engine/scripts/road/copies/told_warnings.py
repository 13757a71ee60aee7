import warnings

import pandas as pd


def scaled(frame, factor):
    if factor > 10:
        warnings.warn("a factor above ten is most often a unit mix-up", stacklevel=2)
    return frame * factor


meters = pd.read_csv("meters.csv")
warnings.warn("meters.csv is last year's file", UserWarning)
usage = scaled(meters[["usage"]], 100)
high = meters[meters["usage"] > 100]
high["flag"] = True
print(len(usage), len(high))
