"""One figure per product group, drawn in a loop and rendered off screen."""

import io
import os

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

GROUPS = max(2, int(12 * float(os.environ.get("OVIX_BENCH_SIZE", "1"))))

rng = np.random.default_rng(9)
orders = pd.DataFrame(
    {
        "group": rng.integers(0, GROUPS, GROUPS * 200),
        "amount": rng.gamma(2.0, 30.0, GROUPS * 200),
        "discount": rng.uniform(0, 0.3, GROUPS * 200),
    }
)

for group, rows in orders.groupby("group"):
    fig, (left, right) = plt.subplots(1, 2, figsize=(8, 3))
    left.hist(rows["amount"], bins=30)
    left.set_title(f"group {group}: amounts")
    right.scatter(rows["discount"], rows["amount"], s=4)
    right.set_xlabel("discount")
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png")
    plt.close(fig)
