"""Table relation guess over a 200,000 x 50 frame at depth 4 (251,175 combinations) against the plain
way: pandas' distinct counts and the full combination list built before any is evaluated.

The memory note gives the peak traced allocation of each, the plain way holding every combination."""

from __future__ import annotations

import itertools
import math
import tracemalloc

import numpy as np
import pandas as pd

from bench import median_seconds, report, scaled
from ovix_vantrel.core.pipelines.fingerprint.fingerprint import Match, guess_table_relations, is_similar, similarity

SIZE = 200_000
COLUMNS = 50
DEPTH = 4


def make_frame(rows: int) -> pd.DataFrame:
    rng = np.random.default_rng(11)
    columns = {}
    for i in range(COLUMNS):
        cardinality = 2 + (i * 7) % 40
        values = rng.integers(0, cardinality, rows).astype(float)
        values[rng.random(rows) < 0.01] = np.nan
        columns[f"f{i:02d}"] = values if i % 5 else np.array([f"v{int(v)}" if v == v else None for v in values])
    return pd.DataFrame(columns)


def plain_guess(original: pd.DataFrame, other: pd.DataFrame, margin: float = 0.99) -> list:
    counts = original.nunique(dropna=False).to_dict()
    combinations = [c for depth in range(1, DEPTH + 1) for c in itertools.combinations(original.columns, depth)]
    matches = []
    for combination in combinations:
        product = math.prod(counts[name] for name in combination)
        if is_similar(product, len(other), margin):
            matches.append(Match(", ".join(sorted(combination)), similarity(product, len(other))))
    return matches


def peak_bytes(call) -> int:
    tracemalloc.start()
    call()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def main(size_scale: float = 1.0) -> None:
    rows = scaled(SIZE, size_scale, minimum=40)
    original = make_frame(rows)
    other = pd.DataFrame({"r": range(900)})
    guess = lambda: guess_table_relations(original, other, max_depth=DEPTH)  # noqa: E731
    plain = lambda: plain_guess(original, other)  # noqa: E731
    same = guess() == plain()
    kernel, reference = median_seconds(guess, 3), median_seconds(plain, 3)
    note = ("same matches" if same else "MATCHES DIFFER") + (
        f", peak {peak_bytes(guess) / 1e6:.1f} MB vs {peak_bytes(plain) / 1e6:.1f} MB"
    )
    report(f"relation guess {rows:>9,}x{COLUMNS} depth {DEPTH}", kernel, reference, note)
