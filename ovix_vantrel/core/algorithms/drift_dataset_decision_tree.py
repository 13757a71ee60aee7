"""The feature-drift segment tree over two datasets of the dataset interface, on every back-end."""

from __future__ import annotations

from typing import Any, Callable, Optional, Sequence

from ovix_vantrel.core.algorithms.abstract_dataset_decision_tree import (
    RIGHT_SYMBOL,
    OvixBaseDecisionTree,
    ScorerResult,
    SplitMode,
    TreeNode,
)
from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from ovix_vantrel.core.measures import psi


class OvixDriftDecisionTree(OvixBaseDecisionTree):
    def __init__(
        self,
        base_dataset: AbstractDataset,
        comparison_dataset: AbstractDataset,
        score_feature: str,
        measure: Callable = psi,
        maximize: bool = True,
        threshold: float = 0.5,
        stop_min_threshold: Optional[float] = None,
        stop_max_threshold: Optional[float] = None,
        min_samples: int = 2,
        max_depth: int = -1,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        super().__init__(
            x=base_dataset,
            y=comparison_dataset,
            threshold=threshold,
            stop_min_threshold=stop_min_threshold,
            stop_max_threshold=stop_max_threshold,
            min_samples=min_samples,
            max_depth=max_depth,
            maximize=maximize,
            find_most_granular=find_most_granular,
            split_on_features=split_on_features,
            disjoint_mask=True,
            dataset_segment=DatasetSegment.ALL,
            cont_split_mode=SplitMode.PERCENTILES,
            **kwargs,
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

    def calculate_score(self, anode: TreeNode) -> Any:
        return self.score_condition(anode.x_mask)

    def score_condition(self, condition: str) -> Any:
        base = self.base_dataset.get_segment_data(self.score_feature, self.dataset_segment, condition)
        comparison = self.comparison_dataset.get_segment_data(self.score_feature, self.dataset_segment, condition)
        return self.drift_measure(base, comparison, **self.kwargs).value

    def score_split(self, anode: TreeNode, split_value: Any, split_feature: str, split_symbol: str) -> ScorerResult:
        # Each side is scored on the rows of the child that growth makes for it, so a row without a
        # value in the split column is in neither side of a threshold split, as in neither child.
        condition_lhs = self.split_condition(anode, split_value, split_symbol, split_feature)
        condition_rhs = self.split_condition(anode, split_value, RIGHT_SYMBOL[split_symbol], split_feature)
        num_lhs = anode.x_dataset.filter_count(condition_lhs, self.dataset_segment)
        num_rhs = anode.x_dataset.filter_count(condition_rhs, self.dataset_segment)
        if num_lhs < 2 or num_rhs < 2:
            return (num_lhs, num_rhs), None, (None, None), None
        self.logger.debug(
            "%s %s %s = %s members not %s %s %s = %s members",
            split_feature, split_symbol, split_value, num_lhs, split_feature, split_symbol, split_value, num_rhs,
        )
        left_score = right_score = None
        m = self.min_samples
        if (num_lhs >= m) == (num_rhs >= m):
            left_score = self.score_condition(condition_lhs)
            right_score = self.score_condition(condition_rhs)
            self.logger.debug("Score where %s %s %s is %s", split_feature, split_symbol, split_value, left_score)
            self.logger.debug("Filter = %s", condition_lhs)
            self.logger.debug("Score where not (%s %s %s) is %s", split_feature, split_symbol, split_value, right_score)
            self.logger.debug("Filter = %s", condition_rhs)
            if left_score is None:
                score = right_score
            elif right_score is None:
                score = left_score
            elif self.maximize:
                score = right_score if right_score > left_score else left_score
            else:
                score = right_score if right_score < left_score else left_score
        elif num_lhs >= m:
            left_score = score = self.score_condition(condition_lhs)
            self.logger.debug("Score where %s %s %s is %s", split_feature, split_symbol, split_value, left_score)
        else:
            right_score = score = self.score_condition(condition_rhs)
            self.logger.debug("Score where not (%s %s %s) is %s", split_feature, split_symbol, split_value, right_score)
        return (num_lhs, num_rhs), None, (left_score, right_score), score

    def get_title(self) -> str:
        return f"Feature [{self.score_feature}] Drift RCA Decision Tree"
