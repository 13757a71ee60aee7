"""Column-by-column profiles of a dataset."""

from __future__ import annotations

from dataclasses import dataclass, field
from enum import Enum
from typing import List, Optional

import numpy as np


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
