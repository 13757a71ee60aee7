"""Whether a part of a table is one row per group of its columns, on a table of many few-valued columns
(900 x 40, answers on a scale of 0 to 16, as image pixels or survey answers are) and a random half of it:
every combination of three or four columns could group it (101,270 of them), against the plain way, a
group-by of the half per combination. Both give the same answer."""

from __future__ import annotations

import numpy as np
import pandas as pd

from bench import alternating_medians, report, scaled
from ovix_vantrel.core.datasets.utils import distinct_value_counts
from ovix_vantrel.core.pipelines.fingerprint.fingerprint import holds_one_row_per_group, is_similar, sparse_groupings

ROWS = 900
COLUMNS = 40
MARGIN = 0.9


def make_frame(rows: int) -> pd.DataFrame:
    rng = np.random.default_rng(7)
    # Mostly zeros, as the border pixels of scanned digits are, up to 16.
    return pd.DataFrame({f"p{i:02d}": np.where(rng.random(rows) < 0.6, 0, rng.integers(0, 17, rows))
                         for i in range(COLUMNS)})


def plain_holds(original: pd.DataFrame, other: pd.DataFrame) -> bool:
    held = list(original.columns)
    distinct = distinct_value_counts(original[held])
    return any(not other.duplicated(subset=combination).any()
               and is_similar(len(original[combination].drop_duplicates()), len(other), MARGIN)
               for combination in sparse_groupings(distinct, held, len(other), MARGIN))


def main(size_scale: float = 1.0) -> None:
    rows = scaled(ROWS, size_scale, minimum=200)
    original = make_frame(rows)
    half = original.sample(rows // 2, random_state=1)
    guess = lambda: holds_one_row_per_group(original, half, MARGIN)  # noqa: E731
    plain = lambda: plain_holds(original, half)  # noqa: E731
    same = guess() == plain()
    kernel, reference = alternating_medians([guess, plain], 3)
    report(f"aggregate guess {rows:>6,}x{COLUMNS} depth 4", kernel, reference,
           "same answer" if same else "ANSWERS DIFFER")
