"""Row masks of a five-clause rule with arithmetic, or and parentheses against DataFrame.query.

Per rule: the native mask against the frame's query evaluator (mask for selected rows), and the
selected rows against the query's rows (equal results).
"""

from __future__ import annotations

from bench import median_seconds, report, scaled
from bench.bench_conditions import make_frame
from ovix_vantrel.core.datasets.conditions import rule_mask

SIZE = 1_000_000
RULES = {
    "numbers": "(age * 2 - visits > 60 or score / 2 <= 1.5) and not (visits + score >= 20) and age < 90",
    "numbers and text": "(age * 2 - visits > 60 or city == 'Nice') and not (visits + score >= 20) and age < 90",
}


def main(size_scale: float = 1.0) -> None:
    rows = scaled(SIZE, size_scale)
    frame = make_frame(rows)
    repeats = 5
    for case, rule in RULES.items():
        same = frame[rule_mask(frame, rule)].index.equals(frame.query(rule).index)
        note = "same rows" if same else "ROWS DIFFER"
        mask_time = median_seconds(lambda: rule_mask(frame, rule), repeats)
        query_time = median_seconds(lambda: frame.query(rule), repeats)
        rows_time = median_seconds(lambda: frame[rule_mask(frame, rule)], repeats)
        report(f"mask vs query  {case:<18} n={rows:>9,}", mask_time, query_time, note)
        report(f"rows vs query  {case:<18} n={rows:>9,}", rows_time, query_time, note)
