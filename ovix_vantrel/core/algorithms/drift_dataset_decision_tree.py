"""The feature-drift segment tree over two datasets of the dataset interface, on every back-end."""

from __future__ import annotations

from typing import Any, Callable, Optional, Sequence

from ovix_vantrel.core.algorithms.abstract_dataset_decision_tree import ConditionScoredDecisionTree, SplitMode
from ovix_vantrel.core.algorithms.drift_decision_tree import drift_tree_title
from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from ovix_vantrel.core.measures import psi


class OvixDriftDecisionTree(ConditionScoredDecisionTree):
    def __init__(
        self, base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, score_feature: str,
        measure: Callable = psi, maximize: bool = True, threshold: float = 0.5,
        stop_min_threshold: Optional[float] = None, stop_max_threshold: Optional[float] = None,
        min_samples: int = 2, max_depth: int = -1, find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None, **kwargs,
    ):
        super().__init__(
            x=base_dataset, y=comparison_dataset, threshold=threshold, stop_min_threshold=stop_min_threshold,
            stop_max_threshold=stop_max_threshold, min_samples=min_samples, max_depth=max_depth, maximize=maximize,
            find_most_granular=find_most_granular, split_on_features=split_on_features, disjoint_mask=True,
            dataset_segment=DatasetSegment.ALL, cont_split_mode=SplitMode.PERCENTILES, **kwargs,
        )
        self.base_dataset = base_dataset
        self.comparison_dataset = comparison_dataset
        self.score_feature = score_feature
        self.drift_measure = measure
        self.kwargs = kwargs
        if base_dataset.number_of_samples == 0:
            raise ValueError("The dataset has no data to use for drift calculation.")

    def is_split_feature(self, acolumn: str) -> bool:
        return super().is_split_feature(acolumn) and acolumn != self.score_feature

    def score_condition(self, condition: str) -> Any:
        base = self.base_dataset.get_segment_data(self.score_feature, self.dataset_segment, condition)
        comparison = self.comparison_dataset.get_segment_data(self.score_feature, self.dataset_segment, condition)
        return self.drift_measure(base, comparison, **self.kwargs).value

    def get_title(self) -> str:
        return drift_tree_title(self.score_feature)
