"""Column-by-column profiles of a dataset."""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from enum import Enum
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core.datasets.clauses import clause
from ovix_vantrel.core.datasets.conditions import _quoted, condition_mask


class FeatureType(Enum):
    Categorical = 1
    Continuous = 2
    ID = 3
    Date = 4


class DatasetType(Enum):
    Base = 1
    Comparison = 2


@dataclass(frozen=True, eq=False)
class FeatureDataProfile:
    """A simple data class to represent a data profile for a feature"""

    feature: str
    type: FeatureType = FeatureType.Continuous
    distinct_values: int = 0
    minimum: float = np.nan
    maximum: float = np.nan
    missing_values: int = 0
    missing_values_percentage: float = 0.0
    condition: Optional[str] = None
    # The rows profiled (those of the group for a group's profile) and, for a column of categories,
    # how many of its values were seen once and how many a new sample of as many rows of the same
    # population would be expected to lack: the sampling error of a comparison is read from them.
    rows: int = 0
    values_seen_once: int = 0
    values_a_resample_misses: float = 0.0

    def __post_init__(self):
        # Any column label names a feature (frames made from arrays have integer labels); only blank text does not.
        if self.feature is None or (isinstance(self.feature, str) and self.feature.strip() == ""):
            raise ValueError("The feature data profile must have a non-empty feature name")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, FeatureDataProfile):
            return NotImplemented
        return self.feature == other.feature and self.condition == other.condition

    def __hash__(self) -> int:
        return hash((self.feature, self.condition))


def counted_profile(
    feature: Any,
    atype: FeatureType,
    distinct_values: int,
    minimum: float,
    maximum: float,
    missing_values: int,
    samples: int,
    condition: Optional[str] = None,
    resampling: Tuple[int, float] = (0, 0.0),
) -> FeatureDataProfile:
    """The profile of a column ``missing_values`` of whose ``samples`` rows are missing; the share of
    missing values of an empty dataset is 0. ``resampling``, for a column of categories, is what
    ``resampling_counts`` gives for it."""
    return FeatureDataProfile(
        feature=feature,
        condition=condition,
        type=atype,
        distinct_values=distinct_values,
        minimum=minimum,
        maximum=maximum,
        missing_values=missing_values,
        missing_values_percentage=missing_values / samples if samples else 0.0,
        rows=samples,
        values_seen_once=resampling[0],
        values_a_resample_misses=resampling[1],
    )


def resampling_counts(value_counts: Sequence[int], samples: int) -> Tuple[int, float]:
    """(how many values occur once, how many values a new sample of ``samples`` rows is expected to
    lack) of a column whose values occur ``value_counts`` times in ``samples`` rows. A value of c
    of the n rows is absent from a new sample of n rows with chance (1 - c / n) ** n."""
    counts = np.asarray(value_counts, dtype=np.float64)
    if not samples or not counts.size:
        return 0, 0.0
    return int(np.count_nonzero(counts == 1)), float(np.sum((1 - counts / samples) ** samples))


@dataclass
class DataProfile:
    """A simple data class to represent a data profile"""

    name: str
    type: DatasetType = DatasetType.Base
    hash: str = ""
    feature_profiles: List[FeatureDataProfile] = field(default_factory=list)

    def add_feature_profile(self, afeature_profile: FeatureDataProfile):
        if any(afeature_profile == existing for existing in self.feature_profiles):
            raise ValueError(f'A profile for "{afeature_profile.feature}" already exists.')
        self.feature_profiles.append(afeature_profile)


# A group's label: a double-quoted column name, " = " and the value, double-quoted when it is text.
# Nothing in it is escaped, so only the column names of the data can tell where the name ends.
_GROUP_CONDITION = re.compile(r'"(.+)" = (.+)', re.DOTALL)
# How a missing group value is written: None, NaN, NaT and pandas' NA.
_MISSING_TEXTS = frozenset(str(value) for value in (None, np.nan, pd.NaT, pd.NA))
_INTEGER = re.compile(r"-?[0-9]+")


def group_condition(column: Any, value: Any) -> str:
    """The condition text a grouped profile's records carry for the rows of ``column`` equal to ``value``."""
    text = f'"{value}"' if isinstance(value, str) else f"{value}"
    return f'"{column}" = {text}'


def is_group_condition(condition: str) -> bool:
    """Whether ``condition`` has the form of a group's condition text."""
    return _GROUP_CONDITION.fullmatch(condition) is not None


def group_condition_mask(frame: pd.DataFrame, condition: str) -> np.ndarray:
    """One boolean per row of ``frame``: whether the row is in the group that ``condition`` (a text
    that ``group_condition`` writes) names.

    The value is compared as a clause of the condition grammar, written by the clause builder, and
    a missing value selects the rows whose value is missing: the label itself is never evaluated.
    ValueError quoting the condition when it names no column of ``frame`` or could name more than one.
    """
    # A column is named by its text, as `group_condition` writes it: a frame's whole-number labels too.
    names = [
        name
        for name in dict.fromkeys(frame.columns)
        if condition.startswith(f'"{name}" = ') and len(condition) > len(str(name)) + 5
    ]
    if len(names) != 1:
        problem = "names no column of the data" if not names else "could name more than one column"
        raise ValueError(f"The group condition {_quoted(condition)} {problem}")
    name = names[0]
    text = condition[len(str(name)) + 5 :]
    if len(text) >= 2 and text[0] == text[-1] == '"':
        value: Any = text[1:-1]
    elif text in _MISSING_TEXTS:
        location = frame.columns.get_loc(name)
        position = location if isinstance(location, int) else int(np.flatnonzero(frame.columns == name)[0])
        return frame.iloc[:, position].isna().to_numpy()
    elif text in ("True", "False"):
        value = text == "True"
    elif _INTEGER.fullmatch(text):
        try:
            value = int(text)
        except ValueError:  # beyond the interpreter's limit on digits read as one integer
            raise ValueError(f"The group condition {_quoted(condition)} holds a whole number of "
                             f"{len(text.lstrip('-'))} digits, more than can be read") from None
    else:
        try:
            value = float(text)
        except ValueError:
            # Dates and durations are written in the form the grammar reads back for such a column.
            value = text
    return condition_mask(frame, clause(name, "==", value))
