"""Segment trees over datasets: every node is a condition string that the dataset evaluates.

A tree grows from a root covering one part of a dataset, splits each node on the best category or
threshold of one column, and stops where its stop rule says so. Candidate thresholds and their side
counts come from the dataset in one call per column and node; the condition strings (written by the
one clause builder) name and store the segments.
"""

from __future__ import annotations

import logging
from abc import abstractmethod
from enum import Enum
from typing import Any, List, Optional, Sequence, Tuple

from ovix_vantrel.core.algorithms import _segment_rules as rules
from ovix_vantrel.core.algorithms._segment_tree import SegmentTree, ThresholdedSegmentTree, is_nan
from ovix_vantrel.core.algorithms.segment_types import SegmentSummaryDict
from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from ovix_vantrel.core.datasets.clauses import clause, extend
from ovix_vantrel.core.datasets.split_candidates import SplitCandidates, percentile_grid, quantile_step

ScorerResult = Tuple[Tuple[int, int], Optional[Tuple[int, int]], Tuple[Any, Any], Any]
BestSplit = Tuple[Tuple[int, int], Optional[Tuple[int, int]], str, Any, Any, Tuple[Any, Any]]

# The side that is not the candidate's own: its clause is the negation of the left one.
RIGHT_SYMBOL = {"==": "!=", "<=": ">"}


class SplitMode(Enum):
    PERCENTILES = 0
    MEDIAN = 1


class TreeNode:
    def __init__(
        self,
        x_dataset: AbstractDataset,
        x_mask: str = "",
        y_dataset: Optional[AbstractDataset] = None,
        y_mask: Optional[str] = None,
        depth: int = 0,
        segment_name: str = "",
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        number_of_samples: Optional[int] = None,
    ):
        self.x_dataset = x_dataset
        self.x_mask = x_mask
        self.y_dataset = y_dataset
        self.y_mask = y_mask
        self.parent_index = -1
        self.child_indices: List[int] = []
        self.score: Any = None
        self.segment_name = segment_name
        if number_of_samples is None:
            number_of_samples = x_dataset.filter_count(x_mask, dataset_segment)
        self.number_of_samples = number_of_samples
        self.depth = depth

    def isleaf(self) -> bool:
        return not self.child_indices


class BaseDecisionTree(SegmentTree):
    def __init__(
        self,
        x: AbstractDataset,
        y: Optional[AbstractDataset] = None,
        min_samples: int = 2,
        max_depth: int = -1,
        disjoint_mask: bool = False,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        cont_split_mode: SplitMode = SplitMode.PERCENTILES,
        **kwargs,
    ):
        self.x = x
        self.y = y
        self.nodes: List[TreeNode] = []
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.disjoint_mask = disjoint_mask
        self.dataset_segment = dataset_segment
        self.continuous_split_mode = cont_split_mode
        if dataset_segment == DatasetSegment.ALL:
            self.number_of_samples = x.number_of_samples
        elif dataset_segment == DatasetSegment.VALIDATION:
            self.number_of_samples = x.number_of_validation_samples
        elif dataset_segment == DatasetSegment.TRAINING:
            self.number_of_samples = x.number_of_training_samples
        elif dataset_segment == DatasetSegment.TESTING:
            self.number_of_samples = x.number_of_testing_samples
        else:
            raise ValueError(f"Unknown segment {dataset_segment}")
        self.logger = logging.getLogger(type(self).__name__)

    # ------------------------------------------------------------------ operations of concrete trees

    @abstractmethod
    def better_split_score(self, ascore1, ascore2, split1=None, split2=None) -> bool:
        return ascore1 > ascore2

    @abstractmethod
    def score_split_categorical(self, anode: TreeNode, split_value: Any, split_feature: str) -> ScorerResult:
        """Scores the split of ``anode`` into ``split_feature == split_value`` and the rest."""

    @abstractmethod
    def score_split_continuous(self, anode: TreeNode, split_value: Any, split_feature: str) -> ScorerResult:
        """Scores the split of ``anode`` into ``split_feature <= split_value`` and ``> split_value``."""

    def score_candidates(
        self, anode: TreeNode, split_feature: str, split_symbol: str, candidates: SplitCandidates
    ) -> List[ScorerResult]:
        """One scorer result per candidate value, in order.

        A tree that can score a whole column at once (from the candidates' side counts or from the
        dataset's band histograms) overrides this; the default asks the scorer once per candidate.
        """
        score = self.score_split_categorical if split_symbol == "==" else self.score_split_continuous
        return [score(anode, value, split_feature) for value in candidates.values]

    # ------------------------------------------------------------------ split search

    def find_best_split(self, anode: TreeNode) -> Optional[BestSplit]:
        best_split: Optional[BestSplit] = None
        best_split_score = None
        for name in self.x.feature_names:
            if not self.is_split_feature(name):
                continue
            if self.x.is_categorical_feature(name):
                found = self._categorical_candidates(anode, name)
                symbol = "=="
            elif self.x.is_continuous_feature(name):
                found = self._continuous_candidates(anode, name)
                symbol = "<="
            else:
                found = None
            if found is not None:
                for value, result in zip(found.values, self.score_candidates(anode, name, symbol, found)):
                    sizes, comparison_sizes, side_scores, score = result
                    if symbol == "==":
                        self.logger.debug("Split Score = %s", score)
                    else:
                        self.logger.debug("Split Score at %s = %s", value, score)
                    if not self._usable(sizes, score):
                        continue
                    best_sizes = best_split[0] if best_split is not None else None
                    if self.better_split_score(score, best_split_score, sizes, best_sizes):
                        self.logger.debug('Previous Best Split "%s"', best_split)
                        best_split_score = score
                        best_split = (sizes, comparison_sizes, name, value, score, tuple(side_scores))
            self.logger.debug("Best Split '%s'", best_split)
        return best_split

    @staticmethod
    def _usable(sizes, score) -> bool:
        # A NaN score ranks against nothing, and a split with an empty side repeats its parent.
        if is_nan(score):
            return False
        return sizes is None or all(size > 0 for size in sizes)

    @staticmethod
    def _with_both_sides(candidates: SplitCandidates) -> SplitCandidates:
        keep = (candidates.left > 0) & (candidates.right > 0)
        if keep.all():
            return candidates
        values = tuple(value for value, kept in zip(candidates.values, keep) if kept)
        return SplitCandidates(values, candidates.left[keep], candidates.right[keep])

    def _categorical_candidates(self, anode: TreeNode, name: str) -> Optional[SplitCandidates]:
        candidates = anode.x_dataset.categorical_split_candidates(name, self.dataset_segment, anode.x_mask)
        self.logger.debug('Testing split on categorical column "%s"', name)
        self.logger.debug("'%s' split values = %s", name, list(candidates.values))
        if len(candidates.values) < 2:
            self.logger.debug("No split")
            return None
        return self._with_both_sides(candidates)

    def _continuous_candidates(self, anode: TreeNode, name: str) -> Optional[SplitCandidates]:
        self.logger.debug("Testing split on continuous column %s using %s", name, self.continuous_split_mode)
        fractions: Optional[List[float]] = None
        if self.continuous_split_mode == SplitMode.PERCENTILES:
            self.logger.debug("Quantile Step = %s", quantile_step(self.min_samples, anode.number_of_samples))
            fractions = percentile_grid(self.min_samples, anode.number_of_samples)
            self.logger.debug("Quantiles = %s", fractions)
        else:
            self.logger.debug("Quantiles = %s", [0.5])
        candidates = anode.x_dataset.continuous_split_candidates(
            name, fractions or None, self.dataset_segment, anode.x_mask
        )
        if not candidates.values:
            self.logger.debug("No split")
            return None
        self.logger.debug("%s split values = %s , %d", name, list(candidates.values), len(candidates.values))
        return self._with_both_sides(candidates)

    # ------------------------------------------------------------------ growth

    def stop_split(self, anode: TreeNode) -> bool:
        return anode.number_of_samples <= self.min_samples

    def split_condition(self, anode: TreeNode, asplit_value: Any, split_symbol: str, column_name: str) -> str:
        """The condition of the child of ``anode`` on side ``split_symbol``: exactly the rows scored for it."""
        return extend(anode.x_mask or "", clause(column_name, split_symbol, asplit_value))

    def create_split_node(self, anode: TreeNode, asplit_value: Any, split_symbol: str, column_name: str) -> TreeNode:
        value_name = self.get_real_name(column_name, asplit_value)
        condition = self.split_condition(anode, asplit_value, split_symbol, column_name)
        segment_name = extend(anode.segment_name, rules.name_clause(column_name, split_symbol, value_name))
        self.logger.debug("Creating split %s", segment_name)
        return TreeNode(
            x_dataset=self.x,
            x_mask=condition,
            y_dataset=self.y,
            y_mask=condition if self.disjoint_mask else None,
            depth=anode.depth + 1,
            segment_name=segment_name,
            dataset_segment=self.dataset_segment,
        )

    def build_decision_tree(self) -> None:
        self.nodes = []
        root = TreeNode(
            x_dataset=self.x,
            y_dataset=self.y if self.disjoint_mask else None,
            dataset_segment=self.dataset_segment,
        )
        self.nodes.append(root)
        root.score = self.calculate_score(root)
        processing_nodes = [root]
        positions = {id(root): 0}
        while processing_nodes:
            node = processing_nodes.pop()
            display_name = node.segment_name or "root"
            if self.stop_split(node):
                continue
            self.logger.debug(
                "Expanding node %s with %s samples and score = %s", display_name, node.number_of_samples, node.score
            )
            best = self.find_best_split(node)
            if best is None:
                continue
            _, _, column, value, score, (left_score, right_score) = best
            self.logger.debug("Best split is for feature %s for value %s with score %s", column, value, score)
            if self.x.is_categorical_feature(column):
                symbols = ("==", "!=")
            else:
                symbols = ("<=", ">")
            left = self.create_split_node(node, value, symbols[0], column)
            right = self.create_split_node(node, value, symbols[1], column)
            left.score, right.score = left_score, right_score
            rules.append_children(self.nodes, positions, node, (left, right))
            processing_nodes.append(right)
            processing_nodes.append(left)

    # ------------------------------------------------------------------ read-outs

    def segment_rows(self, node: TreeNode) -> None:
        return None

    def total_number_of_samples(self) -> int:
        return self.x.number_of_samples

    def get_all_segments(
        self, simplify: bool = True, include_segments_below_min: bool = False, packed_masks: bool = False
    ) -> SegmentSummaryDict:
        segments: SegmentSummaryDict = {}
        for _, node in self._walk():
            if include_segments_below_min or node.number_of_samples > self.min_samples:
                key, summary = self._summary(node, simplify, packed_masks)
                segments[key] = summary
        return segments

    def as_dot(self) -> str:
        body = [" labelloc=\"t\"\n", f' label="{rules.dot_text(self.get_title())}"\n']
        for position, node in self._walk():
            colour = "red" if self.exceeds_threshold(node) else "blue"
            shape = "square" if node.number_of_samples < self.min_samples else "circle"
            score = "None" if node.score is None else f"{node.score:0.4f}"
            body.append(
                f'{position} [label = "score = {score}\nsize = {node.number_of_samples}", '
                f"color = {colour}, shape={shape}]\n"
            )
            for child in node.child_indices:
                label = rules.dot_text(rules.last_clause(self.nodes[child].segment_name))
                body.append(f'{position} -> {child} [label = "{label}"]\n')
        return "digraph {\n" + "".join(body) + "\n}"


class OvixBaseDecisionTree(ThresholdedSegmentTree, BaseDecisionTree):
    def __init__(
        self,
        x: AbstractDataset,
        y: Optional[AbstractDataset] = None,
        threshold: float = 0.5,
        stop_min_threshold: Optional[float] = None,
        stop_max_threshold: Optional[float] = None,
        min_samples: int = 2,
        max_depth: int = -1,
        maximize: bool = True,
        find_most_granular: bool = False,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        cont_split_mode: SplitMode = SplitMode.PERCENTILES,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        self.config = kwargs
        self.maximize = maximize
        self.find_most_granular = find_most_granular
        self.threshold = threshold
        self.stop_min_threshold = stop_min_threshold
        self.stop_max_threshold = stop_max_threshold
        self.num_dtypes = [name for name in x.all_feature_names if x.is_numerical(name)]
        self.split_on_features = split_on_features if split_on_features is not None else x.feature_names
        self.cat_sets = rules.categories_by_column(
            x.categorical_features, x.get_feature_categories, self.config.get("encoders")
        )
        self.and_splitter, self.whitespace_splitter = rules.compile_splitters()
        super().__init__(x, y, min_samples, max_depth, dataset_segment=dataset_segment, cont_split_mode=cont_split_mode, **kwargs)

    def better_split_score(self, ascore1, ascore2, split1=None, split2=None) -> bool:
        if ascore1 is None:
            return False
        if ascore2 is None:
            return True
        if ascore1 == ascore2:
            if split1 is None or split2 is None:
                return False
            (l1, r1), (l2, r2) = _pair(split1), _pair(split2)
            return abs(l1 - r1) < abs(l2 - r2)
        return ascore1 > ascore2 if self.maximize else ascore1 < ascore2

    def simplify_segment_name(self, asegment_name: str) -> str:
        return rules.simplify(
            asegment_name,
            self.and_splitter,
            self.whitespace_splitter,
            self.x.categorical_features,
            self.x.continuous_features,
            self.cat_sets,
        )

    def stops_at_score(self, score: Any) -> bool:
        if self.stop_max_threshold is not None and score == self.stop_max_threshold:
            return True
        return self.stop_min_threshold is not None and score == self.stop_min_threshold

    @abstractmethod
    def score_split(self, anode: TreeNode, split_value: Any, split_feature: str, split_symbol: str) -> ScorerResult:
        """Scores the split of ``anode`` on ``split_feature`` at ``split_value``; ``split_symbol`` is the
        left side's operator ("==" or "<="). Score each side on the rows of its `split_condition`."""

    def score_condition_sides(
        self, anode: TreeNode, split_value: Any, split_feature: str, split_symbol: str, score_condition
    ) -> ScorerResult:
        """The split record of a candidate whose sides are scored by ``score_condition(condition)``.

        Each side is scored on the rows of the child that growth makes for it, so a row without a
        value in the split column is in neither side of a threshold split, as in neither child.
        """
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
            left_score = score_condition(condition_lhs)
            right_score = score_condition(condition_rhs)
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
            left_score = score = score_condition(condition_lhs)
            self.logger.debug("Score where %s %s %s is %s", split_feature, split_symbol, split_value, left_score)
        else:
            right_score = score = score_condition(condition_rhs)
            self.logger.debug("Score where not (%s %s %s) is %s", split_feature, split_symbol, split_value, right_score)
        return (num_lhs, num_rhs), None, (left_score, right_score), score

    def score_split_categorical(self, anode: TreeNode, split_value: Any, split_feature: str) -> ScorerResult:
        return self.score_split(anode, split_value=split_value, split_feature=split_feature, split_symbol="==")

    def score_split_continuous(self, anode: TreeNode, split_value: Any, split_feature: str) -> ScorerResult:
        return self.score_split(anode, split_value=split_value, split_feature=split_feature, split_symbol="<=")

class ConditionScoredDecisionTree(OvixBaseDecisionTree):
    """A tree whose node and candidate sides are each scored by one function of their condition."""

    @abstractmethod
    def score_condition(self, condition: str) -> Any:
        """The score of the rows of ``condition`` (all rows of the tree's part for the empty condition)."""

    def calculate_score(self, anode: TreeNode) -> Any:
        return self.score_condition(anode.x_mask)

    def score_split(self, anode: TreeNode, split_value: Any, split_feature: str, split_symbol: str) -> ScorerResult:
        return self.score_condition_sides(anode, split_value, split_feature, split_symbol, self.score_condition)


def _pair(sizes) -> Tuple[Any, Any]:
    try:
        left, right = sizes
    except (TypeError, ValueError):
        raise ValueError(f"Split sizes must be a pair of row counts, got {sizes!r}") from None
    return left, right
