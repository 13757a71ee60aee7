"""The spread of the samples measured level by level, one recursive call per level."""

import os
import sys

import numpy as np
import pandas as pd

DEPTH = int(os.environ.get("OVIX_BENCH_DEPTH", "2000"))
sys.setrecursionlimit(max(sys.getrecursionlimit(), DEPTH + 500))

rng = np.random.default_rng(0)
samples = rng.normal(size=20_000)


def depth_profile(level, shift):
    scaled = np.sort(samples * (1.0 + shift))
    high = float(scaled[-len(scaled) // 10:].mean() - scaled[: len(scaled) // 10].mean())
    if level == 0:
        return [high]
    found = depth_profile(level - 1, shift * 0.99 + 0.01)
    found.append(high)
    return found


profile = pd.DataFrame({"spread": depth_profile(DEPTH, 0.0)})
