"""Checksums, column comparison and the prediction cache shared by the pandas datasets."""

from concurrent.futures import ThreadPoolExecutor
from typing import Dict, Iterable, List, Optional, Tuple, Union

import numpy as np
import pandas as pd

from ovix_vantrel.core.datasets._object_caches import cached_per_object
from ovix_vantrel.core.datasets.abstract_dataset import PredictionCache
from ovix_vantrel.core.datasets.conditions import condition_mask
from ovix_vantrel.core.datasets.utils import hash_pandas_df
from ovix_vantrel.core.measures.columns import available_cores

_MASK_128 = (1 << 128) - 1


# A part's checksum is the sum of its rows' digests, so row ranges of it are checksummed side by side:
# each range holds the interpreter's lock only while the kernel takes hold of its objects, and the
# others hash their rows meanwhile. Ranges of fewer rows than this are not worth a thread.
_RANGE_ROWS = 250_000
_MAX_RANGES = 4


def part_checksums(parts: Iterable[Tuple[str, Optional[Union[pd.DataFrame, pd.Series]]]]) -> Tuple[Dict[str, str], str]:
    """Hexadecimal checksum of every part (a series is hashed as its one-column frame) and of all together."""
    frames = [(key, part.to_frame() if isinstance(part, pd.Series) else part) for key, part in parts]
    ranges: List[Tuple[int, pd.DataFrame]] = []
    for index, (_, frame) in enumerate(frames):
        count = max(1, min(_MAX_RANGES, available_cores(), len(frame) // _RANGE_ROWS))
        bounds = np.linspace(0, len(frame), count + 1).astype(np.int64)
        ranges += [(index, frame.iloc[start:stop] if count > 1 else frame)
                   for start, stop in zip(bounds[:-1], bounds[1:])]
    if len(ranges) == len(frames):
        hashed = [hash_pandas_df(frame) for _, frame in ranges]
    else:
        # Threads of their own: a build checksums beside its other work, whose passes over the shared
        # threads must not queue behind these.
        with ThreadPoolExecutor(max_workers=len(ranges), thread_name_prefix="checksum-ranges") as pool:
            hashed = list(pool.map(hash_pandas_df, [frame for _, frame in ranges]))
    values = [0] * len(frames)
    for (index, _), value in zip(ranges, hashed):
        values[index] += value
    checksums: Dict[str, str] = {}
    total = 0
    for (key, _), value in zip(frames, values):
        value &= _MASK_128
        total += value
        checksums[key] = format(value, "x")
    return checksums, format(total & _MASK_128, "x")


def columns_equal(left, right) -> bool:
    """Position-by-position equality in which a missing value equals a missing value."""
    left_values, right_values = np.asarray(left), np.asarray(right)
    left_missing = np.asarray(pd.isnull(left_values), dtype=bool)
    right_missing = np.asarray(pd.isnull(right_values), dtype=bool)
    # Compared only where both hold a value: a missing value of a nullable column (NA) has no truth.
    present = ~(left_missing | right_missing)
    equal = np.zeros(len(left_values), dtype=bool)
    equal[present] = np.asarray(np.equal(left_values[present], right_values[present]), dtype=bool)
    return all(equal | (left_missing & right_missing))


class PandasPredictionCache(PredictionCache[pd.DataFrame, pd.Series]):
    """A frame of predictions with its rows looked up by condition.

    Row masks already computed for the validation split are reused only while
    the held frame is known to hold exactly those rows; subclasses say which
    column holds what.
    """

    _eval_cache = None

    def _set_frame(self, df: pd.DataFrame, target_label: str, predicted_label: str) -> None:
        self._cache = df.reset_index(drop=True)
        self._target_label = target_label
        self._predicted_label = predicted_label
        # Masks computed on other rows say nothing about new data, however many rows it has:
        # the owner attaches them again once it has checked the rows are its validation rows.
        self._eval_cache = None
        # Slices of the previous frame must not outlive it.
        self.get_cache_query.cache_clear()

    def set_eval_cache(self, eval_cache) -> None:
        self._eval_cache = eval_cache

    @cached_per_object(maxsize=128)
    def get_cache_query(self, condition):
        if self._eval_cache is not None and condition in self._eval_cache:
            return self._cache[self._eval_cache[condition]]
        return self._cache[condition_mask(self._cache, condition)]

    def get_data(self, condition: str = "") -> pd.DataFrame:
        return self._cache if condition == "" else self.get_cache_query(condition)

    def get_target(self, condition: str = "") -> pd.Series:
        return self.get_data(condition)[self._target_label]

    def get_predicted(self, condition: str = "") -> pd.Series:
        return self.get_data(condition)[self._predicted_label]
