"""Real data for the scans: numeric columns of the census income data set, label 0/1."""

import pandas as pd
import pytest

from ovix_vantrel.core.utils import load_sample

NUMERIC = ["age", "fnlwgt", "education-num", "capital-gain", "capital-loss", "hours-per-week"]
LABEL = "income"


def _adult(name: str, rows: int) -> pd.DataFrame:
    frame = load_sample(name).head(rows)
    out = frame[NUMERIC + ["sex"]].reset_index(drop=True)
    out[LABEL] = (frame["income-per-year"].str.strip() == ">50K").astype(int).to_numpy()
    return out


@pytest.fixture(scope="session")
def adult_frames():
    """(train, test) frames: six numeric features, "sex" and the 0/1 label "income"."""
    return _adult("adult", 6000), _adult("adult_test", 3000)
