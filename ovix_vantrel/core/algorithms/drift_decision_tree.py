"""The feature-drift segment tree over two frames: where does one feature drift most between them?"""

from __future__ import annotations

from typing import Any, Callable, List, Optional, Sequence

import pandas as pd

from ovix_vantrel.core.algorithms import _native_splits
from ovix_vantrel.core.algorithms.abstract_decision_tree import OvixBaseDecisionTree, TreeNode, combine_sides
from ovix_vantrel.core.measures import psi


class OvixDriftDecisionTree(OvixBaseDecisionTree):
    # Whether the built-in measure's candidates are scored by the native column sweep; the Python
    # path (one measure call per side and candidate) grows the same tree.
    native_split_search = True

    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        score_feature: str,
        measure: Callable = psi,
        continuous: Optional[List[str]] = None,
        categorical: Optional[List[str]] = None,
        maximize: bool = True,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        super().__init__(
            x=x,
            y=y,
            continuous=continuous,
            categorical=categorical,
            threshold=threshold,
            min_samples=min_samples,
            max_depth=max_depth,
            maximize=maximize,
            find_most_granular=find_most_granular,
            split_on_features=split_on_features,
            **kwargs,
        )
        self.score_feature = score_feature
        self.measure = measure
        self.disjoint_mask = True
        self.kwargs = kwargs
        self._sweep: Optional[_native_splits.PsiSweep] = None

    def is_split_feature(self, acolumn: str) -> bool:
        if not super().is_split_feature(acolumn):
            return False
        return acolumn != self.score_feature

    def calculate_score(self, anode: TreeNode) -> Any:
        base = self.get_x_masked_feature(anode, self.score_feature)
        comparison = self.get_y_masked_feature(anode, self.score_feature)
        return self.measure(base, comparison, **self.kwargs).value

    def score_split(
        self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any, split_symbol: str
    ) -> Any:
        base = self.get_x_masked_feature(anode, self.score_feature)
        comparison = self.get_y_masked_feature(anode, self.score_feature)
        y_sides = self.split_sides(self.get_y_masked_feature(anode, split_feature), split_function, split_value, split_symbol)
        return self.score_sides(
            anode, split_feature, split_function, split_value, split_symbol,
            lambda side, ids: self.measure(base[ids], comparison[y_sides[side]], **self.kwargs).value,
            " members not ",
            self.maximize,
        )

    def score_column(self, anode: TreeNode, split_feature: Any, categories, fractions):
        if not self.native_split_search:
            return None
        if self._sweep is None:
            self._sweep = _native_splits.PsiSweep.for_tree(self)
        if not self._sweep.usable:
            return None
        values, sides = self._sweep.score_column(self, anode, split_feature, categories, fractions)
        scores = [
            None if num_lhs < 2 or num_rhs < 2 else combine_sides(num_lhs, num_rhs, left, right, self.min_samples, self.maximize)
            for num_lhs, num_rhs, left, right in sides
        ]
        return values, scores

    def get_title(self) -> str:
        return f"Feature [{self.score_feature}] Drift RCA Decision Tree"
