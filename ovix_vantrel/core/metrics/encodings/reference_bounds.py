"""Default bounds of the built-in encoding metrics, learned from the base set itself.

How far the mean of a set of embeddings moves between two samples of one population, and how
much their boxes overlap, depend on the model (its dimension, the spread and scale of its
components) and on the sizes of the sets, so no fixed bound holds for every sentence model. The
base set shows what no change looks like: it is split at random into two parts, sized as the
comparison is where it can be, many times over, and each metric is measured between the two parts
of each split. A comparison whose value lies further than ``SPREADS`` standard deviations of these
values beyond their mean, on the metric's unhealthy side, is drift.

The split of a row is drawn from the XXH64 hash of its item id's text (Spark's ``xxhash64``), so
the pandas and the Spark back-ends split alike and give the same bounds."""

from __future__ import annotations

import logging
import warnings
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import xxhash

from ovix_vantrel.core.metrics.encodings.metrics import bounding_box_iou

logger = logging.getLogger(__name__)

SPLITS = 20
SPREADS = 5.0
# Fewer vectors than this give parts too small for a spread to mean anything.
MIN_BASE_VECTORS = 10
LEARNED_METRICS = ("encoding_drift", "hypercube_iou")
# Spark's default seed of its hash functions.
HASH_SEED = 42
_UNIT_TOLERANCE = 0.01
# The calculation a back-end registers for its frames of vectors: (base, comparison, item id column,
# vector column, comparison share) -> (every split's part statistics, each side's smallest and largest
# vector length).
BOUNDS_STATISTICS = "embedding_bounds_statistics"

_P1, _P2, _P3, _P5 = (np.uint64(0x9E3779B185EBCA87), np.uint64(0xC2B2AE3D27D4EB4F), np.uint64(0x165667B19E3779F9),
                      np.uint64(0x27D4EB2F165667C5))


@dataclass(frozen=True)
class PartStatistics:
    """Per component: the mean, minimum and maximum of the values present in one part of a split,
    and the part's row count."""

    mean: np.ndarray
    minimum: np.ndarray
    maximum: np.ndarray
    rows: int


def comparison_share(base_rows: int, comparison_rows: int) -> float:
    """The share of the base rows drawn into the part that stands for the comparison: as many as
    the comparison holds, at most half."""
    return min(comparison_rows / base_rows, 0.5)


def _hash_int(value: int, seeds: np.ndarray) -> np.ndarray:
    """XXH64 of a 4-byte integer under each seed (Spark's ``xxhash64`` of an int after the seed)."""
    with np.errstate(over="ignore"):
        h = seeds + _P5 + np.uint64(4)
        h ^= np.uint64(value & 0xFFFFFFFF) * _P1
        h = ((h << np.uint64(23)) | (h >> np.uint64(41))) * _P2 + _P3
        h ^= h >> np.uint64(33)
        h *= _P2
        h ^= h >> np.uint64(29)
        h *= _P3
        h ^= h >> np.uint64(32)
    return h


def _item_text(value: Any) -> Optional[bytes]:
    if value is None or (isinstance(value, float) and np.isnan(value)):
        return None
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value)).lower().encode()
    return str(value).encode()


def split_draws(item_ids: Sequence[Any], splits: int = SPLITS) -> np.ndarray:
    """One uniform draw in [0, 1) per row and split, from the hash of the item id's text and the
    split's number; a missing id hashes as Spark hashes a null (the seed unchanged)."""
    texts = (_item_text(value) for value in item_ids)
    seeds = np.fromiter((HASH_SEED if text is None else xxhash.xxh64_intdigest(text, seed=HASH_SEED)
                         for text in texts), dtype=np.uint64, count=len(item_ids))
    return np.column_stack([(_hash_int(k, seeds) >> np.uint64(11)).astype(np.float64) / 2.0**53
                            for k in range(splits)]) if len(item_ids) else np.zeros((0, splits))


def pandas_part_statistics(matrix: np.ndarray, item_ids: Sequence[Any],
                           share: float) -> List[Tuple[PartStatistics, PartStatistics]]:
    """The two parts' statistics of every split of the base vectors (rows of ``matrix``)."""
    draws = split_draws(item_ids)
    parts = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for k in range(draws.shape[1]):
            chosen = draws[:, k] < share
            parts.append(tuple(PartStatistics(np.nanmean(rows, axis=0), np.nanmin(rows, axis=0),
                                              np.nanmax(rows, axis=0), len(rows)) if len(rows) else
                               PartStatistics(np.array([]), np.array([]), np.array([]), 0)
                               for rows in (matrix[~chosen], matrix[chosen])))
    return parts


def _split_values(parts: List[Tuple[PartStatistics, PartStatistics]], base_rows: int,
                  comparison_rows: int) -> Dict[str, np.ndarray]:
    drifts, overlaps = [], []
    for first, second in parts:
        if not first.rows or not second.rows:
            continue
        # A mean's move shrinks as the root of the summed reciprocal sizes: rescaled from the
        # parts' sizes to those of the base and the comparison.
        scale = np.sqrt((1 / base_rows + 1 / comparison_rows) / (1 / first.rows + 1 / second.rows))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            drifts.append(float(np.nanmean(np.abs(first.mean - second.mean))) * scale)
        overlaps.append(bounding_box_iou(first.minimum, first.maximum, second.minimum, second.maximum))
    return {"encoding_drift": np.array(drifts), "hypercube_iou": np.array(overlaps)}


def learned_bounds(parts: List[Tuple[PartStatistics, PartStatistics]], base_rows: int, comparison_rows: int,
                   names: Sequence[str]) -> Dict[str, Tuple[float, float]]:
    """The bounds of each metric named: the mean of its values between the parts of the splits,
    ``SPREADS`` standard deviations towards the unhealthy side (up for the drift, down for the
    overlap); NaN when fewer than two splits could be measured."""
    values = _split_values(parts, base_rows, comparison_rows)
    bounds = {}
    for name in names:
        measured = values[name][~np.isnan(values[name])]
        if len(measured) < 2:
            logger.warning("%s: too few splits of the base set could be measured to learn its bound; the "
                           "value is not tested", name)
            bounds[name] = (float("nan"), float("nan"))
            continue
        centre, spread = float(np.mean(measured)), float(np.std(measured, ddof=1))
        bounds[name] = (0.0, centre + SPREADS * spread) if name == "encoding_drift" else (centre - SPREADS * spread, 1.0)
    return bounds


def refuse_too_few_for_learning(base_rows: int) -> None:
    if base_rows < MIN_BASE_VECTORS:
        raise ValueError(f"base_embedding: holds {base_rows} vectors; the default bounds are learned from random "
                         f"splits of it and need at least {MIN_BASE_VECTORS}. Give the bounds in metric_thresholds "
                         f"(or threshold_interval)")


def note_scale(role: str, smallest_norm: float, largest_norm: float) -> None:
    """Says when a set's vectors are not of unit length: the learned bounds follow their scale,
    but bounds given by hand must be in its units."""
    if np.isnan(smallest_norm) or (abs(smallest_norm - 1) <= _UNIT_TOLERANCE and abs(largest_norm - 1) <= _UNIT_TOLERANCE):
        return
    logger.warning("%s: its vectors are not of unit length (norms %.3g to %.3g); the default bounds are learned "
                   "from the base set and follow that scale, bounds given by hand must be in its units",
                   role, smallest_norm, largest_norm)


def pandas_norm_range(matrix: np.ndarray) -> Tuple[float, float]:
    """The smallest and largest length of the vectors, over the components present."""
    norms = np.sqrt(np.nansum(matrix * matrix, axis=1))
    return (float(norms.min()), float(norms.max())) if len(norms) else (float("nan"), float("nan"))
