"""The back-end-neutral contract of a tabular dataset."""

from __future__ import annotations

from abc import ABCMeta, abstractmethod
from enum import Enum
from numbers import Number
from typing import Any, Dict, Generic, Iterable, List, Optional, Sequence, Tuple, TypeVar, Union

import numpy as np

from ovix_vantrel.core.datasets import split_candidates
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.datasets.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from ovix_vantrel.core.datasets.split_candidates import SplitCandidates

T = TypeVar("T")
S = TypeVar("S")


class DatasetSegment(Enum):
    ALL = 0
    TRAINING = 1
    VALIDATION = 2
    TESTING = 3


class PredictionCache(Generic[T, S], metaclass=ABCMeta):
    @abstractmethod
    def get_data(self, condition: str) -> T:
        pass

    @abstractmethod
    def get_target(self, condition: str = "") -> Union[S, str]:
        pass

    @abstractmethod
    def get_protected(self, condition: str = "") -> Optional[Union[S, str]]:
        pass

    @abstractmethod
    def get_predicted(self, condition: str = "") -> Union[S, str]:
        pass


class AbstractDataset(Generic[T, S], metaclass=ABCMeta):
    """
    Abstract dataset class
    """

    # --- identity, checksums, history ---
    @property
    @abstractmethod
    def data_backend(self) -> DataBackend:
        pass

    @property
    @abstractmethod
    def overall_checksum(self) -> str:
        pass

    @property
    @abstractmethod
    def checksum(self) -> Dict[str, str]:
        pass

    @property
    @abstractmethod
    def history(self) -> List[Tuple[str, str, dict]]:
        pass

    @property
    @abstractmethod
    def id(self) -> str:
        pass

    @property
    @abstractmethod
    def name(self) -> str:
        pass

    # --- counts ---
    @property
    @abstractmethod
    def number_of_features(self) -> int:
        pass

    @property
    @abstractmethod
    def number_of_id_features(self) -> int:
        pass

    @property
    @abstractmethod
    def number_of_date_features(self) -> int:
        pass

    @property
    @abstractmethod
    def number_of_samples(self) -> int:
        pass

    @property
    @abstractmethod
    def number_of_training_samples(self) -> int:
        pass

    @property
    @abstractmethod
    def number_of_validation_samples(self) -> int:
        pass

    @property
    @abstractmethod
    def number_of_testing_samples(self) -> int:
        pass

    # --- data of each split ---
    @property
    @abstractmethod
    def all_features(self) -> T:
        pass

    @property
    @abstractmethod
    def features(self) -> T:
        pass

    @property
    @abstractmethod
    def id_features(self) -> T:
        pass

    @property
    @abstractmethod
    def date_features(self) -> T:
        pass

    @property
    @abstractmethod
    def features_training(self) -> T:
        pass

    @property
    @abstractmethod
    def id_features_training(self) -> T:
        pass

    @property
    @abstractmethod
    def date_features_training(self) -> T:
        pass

    @property
    @abstractmethod
    def target_training(self) -> S:
        pass

    @property
    @abstractmethod
    def features_validation(self) -> T:
        pass

    @property
    @abstractmethod
    def id_features_validation(self) -> T:
        pass

    @property
    @abstractmethod
    def date_features_validation(self) -> T:
        pass

    @property
    @abstractmethod
    def target_validation(self) -> S:
        pass

    @property
    @abstractmethod
    def features_testing(self) -> T:
        pass

    @property
    @abstractmethod
    def id_features_testing(self) -> T:
        pass

    @property
    @abstractmethod
    def date_features_testing(self) -> T:
        pass

    @property
    @abstractmethod
    def target_testing(self) -> S:
        pass

    @property
    @abstractmethod
    def target(self) -> S:
        pass

    # --- predictions ---
    @property
    @abstractmethod
    def prediction_name(self) -> Optional[str]:
        pass

    @property
    @abstractmethod
    def has_predictions(self) -> bool:
        pass

    @property
    @abstractmethod
    def prediction(self) -> S:
        pass

    @property
    @abstractmethod
    def prediction_training(self) -> S:
        pass

    @property
    @abstractmethod
    def prediction_validation(self) -> S:
        pass

    @property
    @abstractmethod
    def prediction_testing(self) -> S:
        pass

    @property
    @abstractmethod
    def target_categorical(self) -> bool:
        pass

    @property
    @abstractmethod
    def prediction_categorical(self) -> bool:
        pass

    # --- roles and names ---
    @property
    @abstractmethod
    def categorical_features(self) -> Tuple[str, ...]:
        pass

    @categorical_features.setter
    @abstractmethod
    def categorical_features(self, value: Sequence[str]):
        pass

    @property
    @abstractmethod
    def continuous_features(self) -> Tuple[str, ...]:
        pass

    @continuous_features.setter
    @abstractmethod
    def continuous_features(self, value: Sequence[str]):
        pass

    @property
    @abstractmethod
    def target_name(self) -> str:
        pass

    @property
    @abstractmethod
    def all_feature_names(self) -> Tuple[str, ...]:
        pass

    @property
    @abstractmethod
    def feature_names(self) -> Tuple[str, ...]:
        pass

    @property
    @abstractmethod
    def id_feature_names(self) -> Tuple[str, ...]:
        pass

    @property
    @abstractmethod
    def date_feature_names(self) -> Tuple[str, ...]:
        pass

    # --- per-feature access ---
    @abstractmethod
    def feature(self, name: str, mask: str = "") -> S:
        pass

    @abstractmethod
    def feature_training(self, name: str, mask: str = "") -> S:
        pass

    @abstractmethod
    def feature_validation(self, name: str, mask: str = "") -> S:
        pass

    @abstractmethod
    def feature_testing(self, name: str, mask: str = "") -> S:
        pass

    # --- filters and counts ---
    @abstractmethod
    def filter(
        self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL
    ) -> "AbstractDataset[T, S]":
        """A new dataset of the rows of `dataset_segment` that satisfy `condition`, with the same roles
        (target, predictions and, for a bias dataset, the protected attribute).

        `condition` is a segment's rule: clauses such as ``` `age` > 30 ```, ``` `city` == "Oslo" ```,
        ``` 1 < `a` <= 2 ``` or ``` not `colour` in ["red", "blue"] ``` joined by ``and``, or ``"all"``
        for every row. It is parsed by the library's own grammar, never run as code; a clause the grammar
        does not read is refused with `ValueError`.
        """

    @abstractmethod
    def filter_count(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> int:
        """The number of rows of `dataset_segment` that satisfy `condition` (a rule as `filter` reads it);
        an empty condition counts the whole segment. Answers are remembered per dataset."""

    # --- type and role tests ---
    @abstractmethod
    def is_target_categorical(self) -> bool:
        pass

    @abstractmethod
    def is_numerical(self, afeature: str) -> bool:
        pass

    @abstractmethod
    def is_categorical_feature(self, afeature: str) -> bool:
        pass

    @abstractmethod
    def is_continuous_feature(self, afeature: str) -> bool:
        pass

    @abstractmethod
    def is_target_continuous(self) -> bool:
        pass

    @abstractmethod
    def is_id_feature(self, afeature: str) -> bool:
        pass

    @abstractmethod
    def is_date_feature(self, afeature: str) -> bool:
        pass

    @abstractmethod
    def get_restricted_features(self) -> Tuple[str, ...]:
        pass

    # --- profiles and histograms ---
    @abstractmethod
    def get_feature_profile(self, afeature: str, feature_vals: List[Any], atype: FeatureType) -> FeatureDataProfile:
        pass

    @abstractmethod
    def generate_data_profile(self, group_by: Optional[str] = None) -> DataProfile:
        pass

    @abstractmethod
    def histogram(self, feature_name: str, bins: int = 15):
        pass

    # --- segment data and statistics ---
    @abstractmethod
    def get_feature_categories(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> Tuple[Any, ...]:
        pass

    @abstractmethod
    def get_segment_data(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> Union[T, S]:
        pass

    @abstractmethod
    def all_identical(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> bool:
        pass

    @abstractmethod
    def median(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Number:
        pass

    @abstractmethod
    def mean(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Number:
        pass

    @abstractmethod
    def quantiles(
        self,
        name: str,
        quantile_vals: List[float],
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> List[Number]:
        pass

    @abstractmethod
    def feature_min(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Any:
        pass

    @abstractmethod
    def feature_max(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> Any:
        pass

    @abstractmethod
    def feature_combined_std(
        self,
        other_dataset: "AbstractDataset[T, S]",
        name: str,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> float:
        pass

    @abstractmethod
    def compare_feature(self, other_dataset: "AbstractDataset[T, S]", afeature: str) -> bool:
        pass

    # --- candidate splits of a segment-tree node (one call per column and node) ---
    def categorical_split_candidates(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> SplitCandidates:
        """The column's categories on the rows of ``mask`` with the rows equal to and differing from each."""
        return split_candidates.generic_categorical(self, name, dataset_segment, mask)

    def continuous_split_candidates(
        self,
        name: str,
        fractions: Optional[Sequence[float]],
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> SplitCandidates:
        """Thresholds (distinct quantiles at ``fractions``, else the median, or the mean when the median is
        the largest value) with the rows at most and above each; none when the column has one value."""
        return split_candidates.generic_continuous(self, name, fractions, dataset_segment, mask)

    def split_band_histograms(
        self,
        name: str,
        thresholds: Sequence[float],
        by: str,
        edges: Sequence[float],
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ):
        """Histograms of column ``by`` over ``edges`` in each band between consecutive thresholds of ``name``."""
        return split_candidates.generic_band_histograms(
            self, name, thresholds, by, np.asarray(edges, dtype=np.float64), dataset_segment, mask
        )

    # --- data-quality checks ---
    @abstractmethod
    def check_column_ordering_violations(
        self, gt_feature: str, lt_feature: str, ids: Optional[Tuple[str, ...]] = None
    ) -> Iterable:
        pass

    @abstractmethod
    def check_duplicate_row_violations(
        self,
        duplicate_features_subset: Optional[Tuple[str, ...]] = None,
        ids: Optional[Tuple[str, ...]] = None,
    ) -> Iterable:
        pass

    @abstractmethod
    def check_missing_ids(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> Iterable:
        pass

    # --- metric inputs and prediction cache ---
    @abstractmethod
    def get_metric_calculation_params(self, mask: str = "") -> Tuple:
        pass

    @abstractmethod
    def cache_predictions(self, predictions: T, prediction_name: str, condition: str) -> None:
        pass

    def get_predictions_cache(self) -> Optional[PredictionCache[T, S]]:
        return None
