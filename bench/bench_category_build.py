"""Building a dataset from a frame of numbers that holds some category columns, against the same frame
with those columns held as text.

- SimpleDatasetBuilder.datasets at 10^5 rows x {100, 1,000} columns, a tenth of them pandas category
  columns, against the same frame with them as object columns: a category column should cost what a
  text column costs (ratio about 1x).
- peak resident memory of each build in a fresh interpreter, the frame counted: at most 2x the frame
  at either width (bench/_memory_child.py).
"""

from __future__ import annotations

from typing import Any, Dict

import numpy as np
import pandas as pd

from bench import alternating_medians, report, report_memory, scaled
from bench.bench_dataset_build import run_child

ROWS = 100_000
WIDTHS = (100, 1_000)
REPEATS = 3
MEMORY_GOAL = 2.0
WORDS = np.array(["clerk", "driver", "nurse", "teacher", "farmer", "engineer", "cook", "lawyer"], dtype=object)


def make_frame(rows: int, columns: int, kind: str, seed: int = 3) -> pd.DataFrame:
    """``columns`` features, every tenth of them words held as ``kind`` ("category" or "object"), the rest
    numbers; and a 0/1 label ``y``."""
    rng = np.random.default_rng(seed)
    data: Dict[str, Any] = {}
    for i in range(columns):
        if i % 10 == 9:
            words = WORDS[rng.integers(0, len(WORDS), rows)]
            data[f"c{i:04d}"] = pd.Categorical(words) if kind == "category" else words
        else:
            data[f"n{i:04d}"] = rng.normal(0.0, 1.0 + i % 7, rows)
    data["y"] = rng.integers(0, 2, rows)
    return pd.DataFrame(data)


def build(frame: pd.DataFrame):
    from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder

    return SimpleDatasetBuilder.datasets(training_features=frame, label="y", register_creation=False)


def main(size_scale: float = 1.0) -> None:
    rows = scaled(ROWS, size_scale, minimum=400)
    for width in WIDTHS:
        columns = max(10, int(width * min(1.0, size_scale * 100)))
        category, text = make_frame(rows, columns, "category"), make_frame(rows, columns, "object")
        category_seconds, text_seconds = alternating_medians([lambda: build(category), lambda: build(text)], REPEATS)
        report(f"build {rows:,}x{columns} with category columns", category_seconds, text_seconds,
               "project: category columns; reference: the same columns as text; goal: about 1x")
        del category, text
        for kind in ("category", "object"):
            result = run_child("build", rows, columns, kind)
            case = f"build {rows:,}x{columns} ({kind}) peak memory"
            if "failed" in result:
                print(f"{case:<44} FAILED: {result['failed']}", flush=True)
                continue
            report_memory(case, result["peak_mib"] - result["baseline_mib"], result["frames_mib"], MEMORY_GOAL,
                          f"the frame counted ({result['seconds']:.1f} s)")
