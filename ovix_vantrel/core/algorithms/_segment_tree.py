"""What the segment trees over frames and over datasets share, whatever a node holds.

A tree keeps its nodes in one list, the root first, each node with the indices of its children; it
names a child by its parent's name and its clause, lists the nodes whose score crosses the threshold
and stops growing a node by one rule. The two frameworks differ in what a node holds (row masks or
a condition string) and in how candidates are found; everything else is written here once.
"""

from __future__ import annotations

import math
from abc import ABCMeta, abstractmethod
from typing import Any, Dict, Iterator, List, Tuple

import numpy as np

from ovix_vantrel.core._row_bits import RowBits
from ovix_vantrel.core.algorithms import _segment_rules as rules
from ovix_vantrel.core.algorithms.segment_types import SegmentSummary, SegmentSummaryDict
from ovix_vantrel.core.datasets.clauses import is_bare_number
from ovix_vantrel.core.datasets.split_candidates import is_missing


def is_nan(score: Any) -> bool:
    try:
        return score is not None and math.isnan(score)
    except TypeError:
        return False


class SegmentTree(metaclass=ABCMeta):
    """The operations every segment tree offers, and its listings of segments."""

    nodes: List[Any]

    def is_split_feature(self, acolumn: str) -> bool:
        return True

    @abstractmethod
    def calculate_score(self, anode: Any) -> Any:
        """The node's score."""

    @abstractmethod
    def get_real_name(self, afeature: str, avalue: Any) -> str:
        return rules.value_text(avalue)

    @abstractmethod
    def is_node_segment_valid(self, anode: Any) -> bool:
        return anode.isleaf()

    @abstractmethod
    def exceeds_threshold(self, anode: Any) -> bool:
        return True

    def simplify_segment_name(self, asegment_name: str) -> str:
        return asegment_name

    def get_title(self) -> str:
        return "Abstract Decision Tree"

    def _walk(self) -> Iterator[Tuple[int, Any]]:
        return rules.walk(self.nodes)

    @abstractmethod
    def segment_rows(self, node: Any) -> Any:
        """What a segment's record holds of its rows: the node's row mask, or None where the rule stands for them."""

    @abstractmethod
    def total_number_of_samples(self) -> int:
        """The number of rows every segment's record counts its own rows against."""

    def segment_row_bits(self, node: Any) -> Any:
        """`segment_rows` with a row mask as `RowBits`, the form a published segment keeps."""
        rows = self.segment_rows(node)
        if isinstance(rows, np.ndarray) and rows.dtype == np.bool_ and rows.ndim == 1:
            return RowBits.of_mask(rows)
        return rows

    def _summary(self, node: Any, simplify: bool, packed_masks: bool = False) -> Tuple[str, SegmentSummary]:
        key, rule, parent = rules.listing_entry(self, node, simplify)
        return key, SegmentSummary(
            business_rule_or_mask=self.segment_row_bits(node) if packed_masks else self.segment_rows(node),
            score=node.score,
            number_of_samples=node.number_of_samples,
            total_number_of_samples=self.total_number_of_samples(),
            raw_business_rule=rule,
            parent_business_rule=parent,
        )

    def segment_nodes(self, simplify: bool = True) -> Dict[str, Any]:
        """The nodes of the valid segments, by the rule `get_segments` lists them under."""
        return {
            rules.listing_entry(self, node, simplify)[0]: node
            for _, node in self._walk() if self.is_node_segment_valid(node)
        }

    def get_segments(self, simplify: bool = True, packed_masks: bool = False) -> SegmentSummaryDict:
        """The valid segments by rule; with ``packed_masks`` their row masks as `RowBits`."""
        segments: SegmentSummaryDict = {}
        for _, node in self._walk():
            if self.is_node_segment_valid(node):
                key, summary = self._summary(node, simplify, packed_masks)
                segments[key] = summary
        return segments


def _number_category(value: Any) -> bool:
    return is_bare_number(value) and not isinstance(value, (bool, np.bool_)) and not is_missing(value)


class ThresholdedSegmentTree(SegmentTree):
    """The threshold, stop and naming rules of the root-cause trees of both frameworks.

    Expects the settings `threshold`, `maximize`, `find_most_granular`, `min_samples`, `max_depth`,
    `split_on_features`, `num_dtypes` (the numeric columns) and `config` (whose "encoders" decode
    category codes in names).
    """

    def is_split_feature(self, acolumn: str) -> bool:
        return acolumn in self.split_on_features

    def get_real_name(self, afeature: str, avalue: Any) -> str:
        encoders = self.config.get("encoders")
        encoder = encoders.get(afeature) if encoders else None
        if encoder is not None:
            return rules.category_value_text(encoder.inverse_transform([int(avalue)])[0])
        if afeature not in self.num_dtypes and not _number_category(avalue):
            return rules.category_value_text(avalue)
        # A category column's categories of numbers are read back as numbers: quoted, one equals none of them.
        return rules.value_text(avalue)

    def beyond_threshold(self, score: Any) -> Any:
        return score > self.threshold if self.maximize else score < self.threshold

    def stops_at_score(self, score: Any) -> bool:
        """Whether a node with this score is not split further whatever its size and depth."""
        return False

    def stop_split(self, anode: Any) -> bool:
        score = anode.score
        if score is None or self.stops_at_score(score):
            return True
        if self.min_samples > 0 and anode.number_of_samples < self.min_samples:
            return True
        if self.max_depth > 0 and anode.depth >= self.max_depth:
            return True
        if score == math.inf or is_nan(score):
            return True
        if not self.find_most_granular:
            return self.beyond_threshold(score)
        return False

    def exceeds_threshold(self, anode: Any) -> bool:
        # A score that cannot be computed (None or NaN) is never a found segment.
        if anode.score is None or is_nan(anode.score):
            return False
        return bool(self.beyond_threshold(anode.score)) and anode.number_of_samples >= self.min_samples

    def is_node_segment_valid(self, anode: Any) -> bool:
        return self.exceeds_threshold(anode)

    def has_valid_children(self, anode: Any) -> bool:
        if anode.isleaf():
            return False
        stack = [self.nodes[index] for index in anode.child_indices]
        while stack:
            node = stack.pop()
            if self.exceeds_threshold(node):
                return True
            stack.extend(self.nodes[index] for index in node.child_indices)
        return False
