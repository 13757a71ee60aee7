"""Type tests over a 10^6-value mixed object column: the native one-pass type counting against the
per-value type calls the frame library would make (type, then counts, three times for the type check)."""

from __future__ import annotations

import numpy as np
import pandas as pd

from bench import median_seconds, report, scaled
from ovix_vantrel.engine.anomaly_detection.detectors.univariate_tests import DominantTypeTest, TypeCheckTest

SIZE = 1_000_000


def make_frame(rows: int) -> pd.DataFrame:
    rng = np.random.default_rng(5)
    pool = np.array(["text", 7, 2.5, True, None], dtype=object)
    return pd.DataFrame({"mixed": pool[rng.choice(len(pool), rows, p=[0.7, 0.15, 0.1, 0.03, 0.02])]})


def reference_type_check(frame: pd.DataFrame) -> dict:
    values = frame["mixed"].dropna()
    types = values.map(type)
    first = types.iloc[0]
    return {"primary_type": types.mode()[0].__name__, "unique_types": [t.__name__ for t in values.apply(type).unique()],
            "mixed_percentage": float((values.apply(type) != first).mean())}


def reference_dominant(frame: pd.DataFrame) -> dict:
    counts = frame["mixed"].dropna().apply(type).value_counts()
    return {"dominant_type": counts.idxmax().__name__, "dominant_type_count": int(counts.max())}


def main(size_scale: float = 1.0) -> None:
    frame = make_frame(scaled(SIZE, size_scale))
    check, dominant = TypeCheckTest(), DominantTypeTest()
    got, expected = check.run_test(frame)["mixed"], reference_type_check(frame)
    assert all(got[key] == value for key, value in expected.items() if key != "mixed_percentage")
    assert abs(got["mixed_percentage"] - expected["mixed_percentage"]) < 1e-12
    report("type check, mixed object column", median_seconds(lambda: check.run_test(frame)),
           median_seconds(lambda: reference_type_check(frame)))
    got = dominant.run_test(frame)["mixed"]
    assert {key: got[key] for key in reference_dominant(frame)} == reference_dominant(frame)
    report("dominant type, mixed object column", median_seconds(lambda: dominant.run_test(frame)),
           median_seconds(lambda: reference_dominant(frame)))


if __name__ == "__main__":
    main()
