"""Dataset checksums of a 10^6 x 10 frame against the row-wise formation they are defined by, and of a
10^5-row frame of a category, dates and text, whose rows the formation walks one by one."""

from __future__ import annotations

import time

import numpy as np
import pandas as pd

from bench import median_seconds, report, scaled
from ovix_vantrel.core.datasets.utils import hash_columns, hash_pandas_df

SIZE = 1_000_000


def reference_checksum(df: pd.DataFrame) -> int:
    """One MD5 per row through the frame's row-wise apply, summed modulo 2^128."""
    if len(df) == 0:
        return 0
    return int(df.apply(hash_columns, axis=1).sum()) & ((1 << 128) - 1)


def make_frames(rows: int):
    rng = np.random.default_rng(99)
    numbers = pd.DataFrame(
        {f"f{i}": np.round(rng.normal(0, 100, rows), 3) for i in range(6)}
        | {f"i{i}": rng.integers(-1000, 1000, rows) for i in range(4)}
    )
    mixed = numbers.copy()
    mixed["f5"] = rng.choice(np.array(["Nice", "Lyon", "Paris", None], dtype=object), rows)
    return {"numbers": numbers, "numbers and text": mixed}


def make_category_frame(rows: int) -> pd.DataFrame:
    """A label as a category beside dates of a thousand days, text with gaps and numbers."""
    rng = np.random.default_rng(7)
    return pd.DataFrame({
        "label": pd.Categorical(rng.choice(["low", "mid", "high"], rows)),
        "day": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 1000, rows), unit="D"),
        "city": rng.choice(np.array(["Nice", "Zürich", None], dtype=object), rows),
        "amount": np.round(rng.normal(0, 100, rows), 2),
    })


def timed_once(fn):
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def main(size_scale: float = 1.0) -> None:
    rows = scaled(SIZE, size_scale)
    for case, frame in make_frames(rows).items():
        kernel = median_seconds(lambda: hash_pandas_df(frame), 3)
        # The row-wise formation takes seconds on the full frame: one timed run is its median.
        expected, reference = timed_once(lambda: reference_checksum(frame))
        if rows <= 100_000:
            reference = median_seconds(lambda: reference_checksum(frame), 3)
        same = hash_pandas_df(frame) == expected
        report(f"checksum {case:<18} {rows:>9,}x10", kernel, reference, "same checksum" if same else "CHECKSUMS DIFFER")
    # The row-wise formation walks about 10^4 of these rows a second: a tenth of the rows keeps it to seconds.
    rows = scaled(SIZE // 10, size_scale)
    frame = make_category_frame(rows)
    kernel = median_seconds(lambda: hash_pandas_df(frame), 3)
    expected, reference = timed_once(lambda: reference_checksum(frame))
    same = hash_pandas_df(frame) == expected
    report(f"checksum {'category and dates':<18} {rows:>9,}x4", kernel, reference, "same checksum" if same else "CHECKSUMS DIFFER")
