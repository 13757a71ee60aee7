"""Row masks of three-clause condition strings against the frame's own query evaluator.

Per condition: the mask against DataFrame.query (the evaluator conditions used to go through),
the mask against DataFrame.eval (mask for mask), and the selected rows against DataFrame.query
(equal results).
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from bench import alternating_medians, report, scaled
from ovix_vantrel.core.datasets.conditions import condition_mask

SIZE = 1_000_000
CONDITIONS = {
    "numbers": "`age` > 40.5 and `visits` <= 7 and not `score` == 3.0",
    "numbers and text": "`age` > 40.5 and `city` == 'Nice' and not `visits` == 3",
    "category and text": "`grade` != 'b' and `city` == 'Lyon' and `age` <= 60.0",
}


def make_frame(rows: int) -> pd.DataFrame:
    rng = np.random.default_rng(2024)
    age = rng.normal(45, 12, rows)
    age[rng.random(rows) < 0.05] = np.nan
    return pd.DataFrame(
        {
            "age": age,
            "visits": rng.integers(0, 20, rows),
            "score": rng.integers(0, 6, rows).astype(np.float64),
            "city": rng.choice(np.array(["Nice", "Lyon", "Paris", "Lille"], dtype=object), rows),
            "grade": pd.Categorical(rng.choice(["a", "b", "c"], rows)),
        }
    )


def main(size_scale: float = 1.0) -> None:
    rows = scaled(SIZE, size_scale)
    frame = make_frame(rows)
    repeats = 9
    for case, condition in CONDITIONS.items():
        mask = condition_mask(frame, condition)
        same = mask.sum() == len(frame.query(condition)) and np.array_equal(mask, frame.eval(condition).to_numpy())
        note = "same rows" if same else "ROWS DIFFER"
        mask_time, query_time, eval_time, rows_time = alternating_medians(
            [lambda: condition_mask(frame, condition), lambda: frame.query(condition),
             lambda: frame.eval(condition), lambda: frame[condition_mask(frame, condition)]],
            repeats,
        )
        report(f"mask vs query  {case:<18} n={rows:>9,}", mask_time, query_time,
               f"project: condition_mask; reference: DataFrame.query; goal at least 5x; {note}")
        report(f"mask vs eval   {case:<18} n={rows:>9,}", mask_time, eval_time, f"reference: DataFrame.eval; {note}")
        report(f"rows vs query  {case:<18} n={rows:>9,}", rows_time, query_time,
               f"project: the frame cut by condition_mask; reference: DataFrame.query; {note}")
