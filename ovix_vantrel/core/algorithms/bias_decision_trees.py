"""Fairness segment trees over frames: where does a feature stand in for the protected attribute,
where does its association with the target differ between the groups, and where does the rate of the
positive outcome differ between them?"""

from __future__ import annotations

import math
from abc import abstractmethod
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core.algorithms import _native_splits
from ovix_vantrel.core.algorithms.abstract_decision_tree import OvixBaseDecisionTree, TreeNode, group_masks
from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.measures import MeasureCallback, cramersv, pearsons, pointbiserial, rankbiserial


@dataclass(frozen=True)
class AssociationMeasures:
    """The association measure of a fairness tree for each pair of column kinds, in the order its
    constructor takes them."""

    cont_cont_measure: MeasureCallback = pearsons
    cat_cat_measure: MeasureCallback = cramersv
    cat_cont_measure: MeasureCallback = rankbiserial
    binary_cont_measure: MeasureCallback = pointbiserial


class _FairnessTree(OvixBaseDecisionTree):
    """What the fairness trees share: the feature they score, the groups and the association measures,
    and never a split on the scored feature."""

    # Whether the candidates are scored by the native column sweep where the tree has one; the
    # Python path (one measure call per side and candidate) grows the same tree.
    native_split_search = True

    def __init__(
        self, x: pd.DataFrame, y: pd.DataFrame, score_feature: str, bias_params: BiasParams,
        measures: AssociationMeasures = AssociationMeasures(), **settings,
    ):
        super().__init__(x=x, y=y, **settings)
        self.cont_cont_measure = measures.cont_cont_measure
        self.cat_cat_measure = measures.cat_cat_measure
        self.cat_cont_measure = measures.cat_cont_measure
        self.binary_cont_measure = measures.binary_cont_measure
        self.score_feature = score_feature
        self.bias_params = bias_params

    def is_split_feature(self, acolumn: str) -> bool:
        return super().is_split_feature(acolumn) and acolumn != self.score_feature

    def score_split(
        self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any, split_symbol: str
    ) -> Any:
        side_score = self.side_scorer(anode)
        return self.score_sides(
            anode, split_feature, split_function, split_value, split_symbol, lambda rows, _: side_score(rows)
        )

    @abstractmethod
    def side_scorer(self, anode: TreeNode) -> Callable[[np.ndarray], Any]:
        """The score of a part of the node, given the part's rows among the node's rows."""

    def sweep_correlations(self, anode: TreeNode, split_feature: Any, categories, fractions, classes: np.ndarray, n_classes: int):
        """(candidate values, rows per side, Pearson's r per side and class) of the score feature with the
        target, or None when either is not numeric; only Pearson-type measures are swept."""
        if not self.native_split_search or self.measure not in (pearsons, pointbiserial):
            return None
        x = _native_splits.float_column(self.get_x_masked_feature(anode, self.score_feature))
        y = _native_splits.float_column(self.get_y_masked_feature(anode))
        if x is None or y is None:
            return None
        return _native_splits.correlation_sweep(self, anode, split_feature, categories, fractions, x, y, classes, n_classes)


class OvixProxyDecisionTree(_FairnessTree):
    def __init__(
        self, x: pd.DataFrame, y: pd.DataFrame, score_feature: str, bias_params: BiasParams,
        cont_cont_measure: MeasureCallback = AssociationMeasures.cont_cont_measure,
        cat_cat_measure: MeasureCallback = AssociationMeasures.cat_cat_measure,
        cat_cont_measure: MeasureCallback = AssociationMeasures.cat_cont_measure,
        binary_cont_measure: MeasureCallback = AssociationMeasures.binary_cont_measure,
        continuous: Optional[List[str]] = None, categorical: Optional[List[str]] = None,
        threshold: float = 0.5, min_samples: int = 2, max_depth: int = -1,
        split_on_features: Optional[Sequence[str]] = None, **kwargs,
    ):
        measures = AssociationMeasures(
            cont_cont_measure=cont_cont_measure, cat_cat_measure=cat_cat_measure,
            cat_cont_measure=cat_cont_measure, binary_cont_measure=binary_cont_measure,
        )
        super().__init__(
            x, y, score_feature, bias_params, measures, continuous=continuous, categorical=categorical,
            threshold=threshold, min_samples=min_samples, max_depth=max_depth, split_on_features=split_on_features, **kwargs,
        )
        self.measure = self.cont_cont_measure
        protected = bias_params.protected
        if score_feature in self.categorical:
            if protected in self.categorical:
                self.measure = self.cat_cat_measure
            elif len(self.cat_sets.get(score_feature, ())) > 2:
                self.measure = self.cat_cont_measure
            else:
                self.measure = self.binary_cont_measure
        elif protected in self.cat_sets:
            many = len(self.cat_sets[protected]) > 2
            self.measure = self.cat_cont_measure if many else self.binary_cont_measure

    def is_split_feature(self, acolumn: str) -> bool:
        return super().is_split_feature(acolumn) and acolumn != self.bias_params.protected

    def _association(self, score_values: np.ndarray, protected_values: np.ndarray) -> float:
        if self.score_feature in self.categorical:
            return abs(self.measure(score_values, protected_values).value)
        return abs(self.measure(protected_values, score_values).value)

    def calculate_score(self, anode: TreeNode) -> Any:
        score = self._association(self.get_x_masked_feature(anode, self.score_feature), self.get_y_masked_feature(anode))
        return None if math.isnan(score) else score

    def side_scorer(self, anode: TreeNode) -> Callable[[np.ndarray], Any]:
        score_values = self.get_x_masked_feature(anode, self.score_feature)
        protected_values = self.get_y_masked_feature(anode)
        return lambda rows: self._association(score_values[rows], protected_values[rows])

    def score_column(self, anode: TreeNode, split_feature: Any, categories, fractions):
        classes = np.zeros(anode.number_of_samples, dtype=np.int64)
        swept = self.sweep_correlations(anode, split_feature, categories, fractions, classes, 1)
        if swept is None:
            return None
        values, rows, r = swept
        scores = np.abs(r[:, :, 0])
        left, right = scores[:, 0].tolist(), scores[:, 1].tolist()
        return values, self.sweep_scores(rows, lambda k: (left[k], right[k]))

    def get_title(self) -> str:
        return f"Proxy RCA Decision Tree {self.bias_params.protected}/{self.score_feature}"


class OvixCorrelationDecisionTree(_FairnessTree):
    def __init__(
        self, x: pd.DataFrame, y: pd.DataFrame, score_feature: str, bias_params: BiasParams,
        cont_cont_measure: MeasureCallback = AssociationMeasures.cont_cont_measure,
        cat_cat_measure: MeasureCallback = AssociationMeasures.cat_cat_measure,
        cat_cont_measure: MeasureCallback = AssociationMeasures.cat_cont_measure,
        binary_cont_measure: MeasureCallback = AssociationMeasures.binary_cont_measure,
        continuous: Optional[List[str]] = None, categorical: Optional[List[str]] = None,
        target_continuous: bool = False, threshold: float = 0.5, min_samples: int = 2, max_depth: int = -1,
        **kwargs,
    ):
        measures = AssociationMeasures(
            cont_cont_measure=cont_cont_measure, cat_cat_measure=cat_cat_measure,
            cat_cont_measure=cat_cont_measure, binary_cont_measure=binary_cont_measure,
        )
        super().__init__(
            x, y, score_feature, bias_params, measures, continuous=continuous, categorical=categorical,
            threshold=threshold, min_samples=min_samples, max_depth=max_depth, **kwargs,
        )
        if score_feature in self.categorical:
            if not target_continuous:
                self.measure = self.cat_cat_measure
            elif len(self.cat_sets.get(score_feature, ())) > 2:
                self.measure = self.cat_cont_measure
            else:
                self.measure = self.binary_cont_measure
        else:
            target = pd.unique(self.y[:, 0]) if len(self.y) else []
            self.measure = self.cat_cont_measure if len(target) > 2 else self.binary_cont_measure

    def corr_diff_abs(self, x_mask: np.ndarray, y_mask: np.ndarray, mask_priv: np.ndarray, mask_unpriv: np.ndarray) -> float:
        if self.score_feature in self.categorical:
            a = self.measure(x_mask[mask_priv], y_mask[mask_priv]).value
            b = self.measure(x_mask[mask_unpriv], y_mask[mask_unpriv]).value
        else:
            a = self.measure(y_mask[mask_priv], x_mask[mask_priv]).value
            b = self.measure(y_mask[mask_unpriv], x_mask[mask_unpriv]).value
        return abs(a - b)

    def calculate_score(self, anode: TreeNode) -> Any:
        return self.side_scorer(anode)(slice(None))

    def side_scorer(self, anode: TreeNode) -> Callable[[Any], Any]:
        x_mask = self.get_x_masked_feature(anode, self.score_feature)
        y_mask = self.get_y_masked_feature(anode)
        mask_priv, mask_unpriv = group_masks(self, anode, self.bias_params)
        return lambda ids: self.corr_diff_abs(
            x_mask=x_mask[ids], y_mask=y_mask[ids], mask_priv=mask_priv[ids], mask_unpriv=mask_unpriv[ids]
        )

    def score_column(self, anode: TreeNode, split_feature: Any, categories, fractions):
        mask_priv, mask_unpriv = group_masks(self, anode, self.bias_params)
        if (mask_priv & mask_unpriv).any():
            return None  # a row in both groups counts twice: the per-candidate path handles it
        classes = np.where(mask_priv, 0, np.where(mask_unpriv, 1, -1))
        swept = self.sweep_correlations(anode, split_feature, categories, fractions, classes, 2)
        if swept is None:
            return None
        values, rows, r = swept
        gaps = np.abs(r[:, :, 0] - r[:, :, 1])
        left, right = gaps[:, 0].tolist(), gaps[:, 1].tolist()
        return values, self.sweep_scores(rows, lambda k: (left[k], right[k]))

    def get_title(self) -> str:
        return f"Correlation RCA Decision Tree {self.score_feature}"


def skew(volume_unpriv_pos: int, volume_unpriv: int, volume_priv_pos: int, volume_priv: int) -> float:
    """The gap between the two groups' shares of the positive outcome (a group without rows has share 0)."""
    unpriv_pos_frac = volume_unpriv_pos / volume_unpriv if volume_unpriv > 0 else 0.0
    priv_pos_frac = volume_priv_pos / volume_priv if volume_priv > 0 else 0.0
    return abs(unpriv_pos_frac - priv_pos_frac)


class OvixSkewDecisionTree(_FairnessTree):
    def __init__(
        self, x: pd.DataFrame, y: pd.DataFrame, score_feature: str, bias_params: BiasParams,
        continuous: Optional[List[str]] = None, categorical: Optional[List[str]] = None,
        threshold: float = 0.5, min_samples: int = 2, max_depth: int = -1, **kwargs,
    ):
        super().__init__(
            x, y, score_feature, bias_params, continuous=continuous, categorical=categorical,
            threshold=threshold, min_samples=min_samples, max_depth=max_depth, **kwargs,
        )

    def skew_calculation(self, y_mask: np.ndarray, mask_priv: np.ndarray, mask_unpriv: np.ndarray) -> float:
        mask_positive = np.asarray(y_mask == self.bias_params.positive_outcome_label, dtype=bool).reshape(len(y_mask))
        volume_unpriv_pos = int(np.sum(mask_unpriv & mask_positive))
        volume_unpriv = int(np.sum(mask_unpriv))
        volume_priv_pos = int(np.sum(mask_priv & mask_positive))
        volume_priv = int(np.sum(mask_priv))
        return self._skew(volume_unpriv_pos, volume_unpriv, volume_priv_pos, volume_priv)

    _skew = staticmethod(skew)

    def calculate_score(self, anode: TreeNode) -> Any:
        return self.side_scorer(anode)(slice(None))

    def side_scorer(self, anode: TreeNode) -> Callable[[Any], Any]:
        y_mask = self.get_y_masked_feature(anode)
        mask_priv, mask_unpriv = group_masks(self, anode, self.bias_params)
        return lambda ids: self.skew_calculation(y_mask=y_mask[ids], mask_priv=mask_priv[ids], mask_unpriv=mask_unpriv[ids])

    def score_column(self, anode: TreeNode, split_feature: Any, categories, fractions):
        if not self.native_split_search:
            return None
        # Each row's class: privileged (1), unprivileged (2) and positive (4) flags.
        mask_priv, mask_unpriv = group_masks(self, anode, self.bias_params)
        y_mask = self.get_y_masked_feature(anode)
        positive = np.asarray(y_mask == self.bias_params.positive_outcome_label, dtype=bool).reshape(len(y_mask))
        classes = mask_priv.astype(np.int64) + 2 * mask_unpriv + 4 * positive
        values, rows, counts = _native_splits.class_sweep(self, anode, split_feature, categories, fractions, classes, 8)
        unpriv, priv = counts[:, :, [2, 3, 6, 7]].sum(axis=2), counts[:, :, [1, 3, 5, 7]].sum(axis=2)
        unpriv_pos, priv_pos = counts[:, :, [6, 7]].sum(axis=2), counts[:, :, [5, 7]].sum(axis=2)

        def side_skews(k: int) -> Tuple[float, float]:
            left, right = (skew(int(unpriv_pos[k, s]), int(unpriv[k, s]), int(priv_pos[k, s]), int(priv[k, s])) for s in (0, 1))
            return left, right

        return values, self.sweep_scores(rows, side_skews)

    def get_title(self) -> str:
        return f"Skew RCA Decision Tree {self.score_feature}"
