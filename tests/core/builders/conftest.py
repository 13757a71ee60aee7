import json

import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def frame():
    """Two features, one of them text, and a numeric continuous target, 200 rows."""
    rng = np.random.RandomState(0)
    return pd.DataFrame(
        {
            "age": rng.randint(18, 90, 200),
            "city": rng.choice(["a", "b", "c"], 200),
            "income": rng.normal(1000, 100, 200),
        }
    )


@pytest.fixture
def with_config(tmp_path):
    """Run code with a configuration loaded from the given mapping."""
    from ovix_vantrel.core import config

    def loaded(mapping):
        path = tmp_path / "config.json"
        path.write_text(json.dumps(mapping))
        return config.ovix_config(path)

    return loaded
