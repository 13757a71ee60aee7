"""Per-row Python code on a loan table: a function applied to every row, a list comprehension that
calls a function per row, a lambda mapped over a column and a per-group transform callback."""

import os

import numpy as np
import pandas as pd

ROWS = max(200, int(60_000 * float(os.environ.get("OVIX_BENCH_SIZE", "1"))))

rng = np.random.default_rng(11)
loans = pd.DataFrame(
    {
        "amount": rng.gamma(2.0, 5_000.0, ROWS),
        "income": rng.gamma(3.0, 20_000.0, ROWS),
        "term": rng.choice([36, 60], ROWS),
        "grade": rng.choice(list("ABCDEFG"), ROWS),
        "branch": rng.integers(0, 40, ROWS),
    }
)


def risk_score(row):
    ratio = row["amount"] / row["income"]
    penalty = 0.2 if row["grade"] in ("E", "F", "G") else 0.0
    return ratio * (row["term"] / 36) + penalty


def band(score):
    return "high" if score > 0.5 else "low"


loans["risk"] = loans.apply(risk_score, axis=1)
loans["band"] = [band(score) for score in loans["risk"]]
loans["grade_rank"] = loans["grade"].map(lambda grade: "ABCDEFG".index(grade))
shares = loans.groupby("branch")[["amount", "income"]].transform(lambda part: part / part.sum())
summary = loans.assign(amount_share=shares["amount"]).groupby("band")[["risk", "amount_share"]].mean()
