import numpy as np
import pandas as pd

rng = np.random.default_rng(5)
loans = pd.DataFrame(
    {
        "amount": rng.gamma(2.0, 5000.0, 400),
        "income": rng.gamma(3.0, 20000.0, 400),
        "grade": rng.choice(list("ABCDE"), 400),
        "branch": rng.integers(0, 8, 400),
    }
)


def risk_score(row):
    ratio = row["amount"] / row["income"]
    return ratio + (0.2 if row["grade"] in ("D", "E") else 0.0)


def band(score):
    label = "high" if score > 0.5 else "low"
    return label


scored = loans.assign(risk=loans.apply(risk_score, axis=1))
scored["band"] = [band(score) for score in scored["risk"]]
scored["grade_rank"] = scored["grade"].map(lambda grade: "ABCDE".index(grade))
shares = scored.groupby("branch")["amount"].transform(lambda amounts: amounts / amounts.sum())
