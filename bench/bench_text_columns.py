"""Text columns of 4x10^6 rows coded (as the summary histograms and the category shares code them) and
checksummed, on every core the process may use against the same calls in a child held to one of them."""

from __future__ import annotations

import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Callable, Dict, Tuple

import numpy as np

from bench import median_seconds, report, scaled
from ovix_vantrel._native import checksum, duplicates

SIZE = 4_000_000
ROOT = Path(__file__).resolve().parents[1]


def text_columns(rows: int) -> Dict[str, np.ndarray]:
    """One object per value, as a columnar file reader gives a column of categories, and identifiers of
    which about a million are distinct, each row its own object."""
    rng = np.random.default_rng(11)
    words = np.array([f"word{value}" for value in range(180)] + ["Zürich", "日本"], dtype=object)
    categories = words[rng.integers(0, len(words), rows)]
    categories[rng.random(rows) < 0.02] = None
    identifiers = np.array([f"id{value}" for value in rng.integers(0, max(1, rows // 4), rows)], dtype=object)
    return {"categories": categories, "identifiers": identifiers}


def kernels(column: np.ndarray) -> Dict[str, Callable[[], object]]:
    return {"text codes": lambda: duplicates.text_codes([column]),
            "row checksum": lambda: checksum.md5_sum_columns([column], len(column))}


def fingerprint(result: object) -> str:
    """The result in short: codes and counts by their bytes, a checksum as it is."""
    if isinstance(result, tuple) and all(isinstance(part, np.ndarray) for part in result):
        return hashlib.sha256(b"".join(part.tobytes() for part in result)).hexdigest()
    return repr(result)


def one_core_run(rows: int) -> Dict[str, Tuple[float, str]]:
    """Median seconds and result of every case on one of the cores this process may use."""
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    return {f"{name}, {kernel}": (median_seconds(fn, 3), fingerprint(fn()))
            for name, column in text_columns(rows).items() for kernel, fn in kernels(column).items()}


def main(size_scale: float = 1.0) -> None:
    rows = scaled(SIZE, size_scale)
    child = subprocess.run(
        [sys.executable, "-c", f"import json; from bench.bench_text_columns import one_core_run; "
                               f"print(json.dumps(one_core_run({rows})))"],
        cwd=ROOT, capture_output=True, text=True, check=True)
    one_core = json.loads(child.stdout.strip().splitlines()[-1])
    cores = len(os.sched_getaffinity(0))
    for name, column in text_columns(rows).items():
        for kernel, fn in kernels(column).items():
            case = f"{name}, {kernel}"
            reference_seconds, reference_result = one_core[case]
            same = "same result" if fingerprint(fn()) == reference_result else "RESULT DIFFERS"
            report(f"{case}, {rows} rows", median_seconds(fn, 3), reference_seconds,
                   f"reference: the same call on one core, {same}; {cores} cores here")
