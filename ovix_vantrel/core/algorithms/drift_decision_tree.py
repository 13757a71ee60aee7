"""The feature-drift segment tree over two frames: where does one feature drift most between them?"""

from __future__ import annotations

from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core.algorithms import _native_splits
from ovix_vantrel.core.algorithms.abstract_decision_tree import FrameComparisonTree, TreeNode
from ovix_vantrel.core.measures import psi
from ovix_vantrel.core.calculation_handlers import get_histogram_calculator
from ovix_vantrel.core.measures.split_noise import counts_of
from ovix_vantrel.core.algorithms.segment_types import SegmentCounts


class OvixDriftDecisionTree(FrameComparisonTree):
    # Whether the built-in measure's candidates are scored by the native column sweep; the Python
    # path (one measure call per side and candidate) grows the same tree.
    native_split_search = True
    side_log_separator = " members not "
    # Quantiles of the split columns on nodes' rows, shared with the other trees of a search over the
    # same frame of x (see `_native_splits.SharedQuantiles`); None: the tree finds its own.
    shared_quantiles: Optional[Any] = None
    # The psi-family sweeps of a search's earlier trees over the same frames (see
    # `_native_splits.SharedSweeps`); None: the tree sweeps every node itself.
    shared_sweeps: Optional[Any] = None

    def __init__(
        self, x: pd.DataFrame, y: pd.DataFrame, score_feature: str, measure: Callable = psi,
        continuous: Optional[List[str]] = None, categorical: Optional[List[str]] = None, maximize: bool = True,
        threshold: float = 0.5, min_samples: int = 2, max_depth: int = -1, find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None, **kwargs,
    ):
        super().__init__(
            x, y, score_feature, measure, continuous=continuous, categorical=categorical, maximize=maximize,
            threshold=threshold, min_samples=min_samples, max_depth=max_depth, find_most_granular=find_most_granular,
            split_on_features=split_on_features, **kwargs,
        )
        self.kwargs = kwargs
        self._sweep: Optional[Any] = None
        # The node whose columns were swept last, and per column its candidates and their side scores.
        self._swept_node: Optional[TreeNode] = None
        self._swept_sides: dict = {}

    def score_rows(self, anode: TreeNode, x_rows: Optional[np.ndarray] = None, y_rows: Optional[np.ndarray] = None) -> Any:
        base = self.get_x_masked_feature(anode, self.score_feature)
        comparison = self.get_y_masked_feature(anode, self.score_feature)
        if x_rows is not None:
            base, comparison = base[x_rows], comparison[y_rows]
        return self.measure(base, comparison, **self.kwargs).value

    def segment_counts(self, anode: TreeNode) -> Optional[SegmentCounts]:
        """The node's base and comparison counts over the bins its score compares; None for a measure that
        is not one of shares (a test, which has its own level)."""
        measure = getattr(self.measure, "measure", self.measure)
        of_shares = getattr(measure, "measure_of_shares", None)
        if of_shares is None:
            return None
        base = self.get_x_masked_feature(anode, self.score_feature)
        comparison = self.get_y_masked_feature(anode, self.score_feature)
        shares = get_histogram_calculator(type(base))(base, comparison, **self.kwargs)
        sizes = getattr(shares, "sizes", None)
        if sizes is None or len(shares[0]) == 0 or len(shares[1]) == 0:
            return None
        return SegmentCounts(counts_of(shares[0], sizes[0]), counts_of(shares[1], sizes[1]), of_shares)

    def score_column(self, anode: TreeNode, split_feature: Any, categories, fractions):
        return self._swept(anode, split_feature, categories, fractions)

    def score_thresholds(self, anode: TreeNode, split_feature: Any, thresholds):
        return self._swept(anode, split_feature, None, (), thresholds)

    def column_swept_before(self, anode: TreeNode, split_feature: Any, fractions) -> bool:
        sweep = self._usable_sweep()
        return sweep is not None and sweep.swept_before(self, anode, split_feature, fractions)

    def _usable_sweep(self) -> Optional[Any]:
        if not self.native_split_search:
            return None
        if self._sweep is None:
            self._sweep = _native_splits.sweep_for_tree(self)
        return self._sweep if self._sweep.usable else None

    def _swept(self, anode: TreeNode, split_feature: Any, categories, fractions, thresholds=()):
        if self._usable_sweep() is None:
            return None
        swept = self._sweep.scored_column(self, anode, split_feature, categories, fractions, thresholds)
        if swept is None:
            return None
        values, rows, side_scores = swept
        if self._sweep.scores_as_measure:
            if self._swept_node is not anode:
                self._swept_node, self._swept_sides = anode, {}
            self._swept_sides[split_feature] = (values, side_scores)
        return values, self.sweep_scores(rows, side_scores, self.maximize)

    def create_split_node(self, anode: TreeNode, splitfunc: Callable, split_value: Any, split_symbol: str,
                          column_name: str) -> TreeNode:
        child = super().create_split_node(anode, splitfunc, split_value, split_symbol, column_name)
        # A child holds exactly the rows of its side of the split, which the sweep scored as the measure
        # scores them: its score is that side's, not measured again.
        swept = self._swept_sides.get(column_name) if self._swept_node is anode else None
        if swept is not None:
            values, side_scores = swept
            score = side_scores(values.index(split_value))[0 if split_symbol in ("==", "<=") else 1]
            # A side the sweep could not score is measured on its own rows.
            if score is not None and score == score:
                child.swept_score = score
        return child

    def calculate_score(self, anode: TreeNode) -> Any:
        swept = getattr(anode, "swept_score", None)
        return swept if swept is not None else super().calculate_score(anode)

    def get_title(self) -> str:
        return drift_tree_title(self.score_feature)


def drift_tree_title(score_feature: Any) -> str:
    """The title of a feature-drift tree, over frames or over datasets."""
    return f"Feature [{score_feature}] Drift RCA Decision Tree"
