import logging
import re
from abc import ABCMeta, abstractmethod
from functools import lru_cache
from typing import Any, Callable, List, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd

from ovix_vantrel.core.algorithms import _segment_rules as rules
from ovix_vantrel.core.algorithms.segment_types import SegmentSummaryDict

_PENDING = "grows with the segment tree over frames, which is not built yet"


def _pending(operation: str) -> NotImplementedError:
    return NotImplementedError(f"{operation} of the segment tree over frames {_PENDING}")


class TreeNode:
    def __init__(
        self,
        x_mask: Optional[np.ndarray] = None,
        y_mask: Optional[np.ndarray] = None,
        depth: int = 0,
        segment_name: str = "",
        **kwargs,
    ):
        self.x_mask = x_mask if x_mask is not None else []
        self.y_mask = y_mask if y_mask is not None else self.x_mask
        self.x_int_mask: List[int] = np.flatnonzero(np.asarray(self.x_mask, dtype=bool)).tolist()
        self.y_int_mask: List[int] = np.flatnonzero(np.asarray(self.y_mask, dtype=bool)).tolist()
        self.child_indices: List[int] = []
        self.parent_index = -1
        self.score: Any = None
        self.segment_name = segment_name
        self.number_of_samples = len(self.x_int_mask)
        self.depth = depth

    def isleaf(self) -> bool:
        return not self.child_indices


def _column_position(columns: List[Any], afeature: Any) -> int:
    if afeature is None:
        return 0
    try:
        return columns.index(afeature)
    except ValueError:
        raise KeyError(f"Unknown column {afeature!r}") from None


class BaseDecisionTree(metaclass=ABCMeta):
    """Abstract decision tree"""

    def __init__(
        self, x: pd.DataFrame, y: pd.DataFrame, min_samples: int = 2, max_depth: int = -1, disjoint_mask: bool = False, **kwargs
    ):
        self.x = x.to_numpy()
        self.y = y.to_numpy()
        if self.x.ndim != 2 or self.y.ndim != 2:
            raise ValueError("x and y must be two-dimensional tables")
        self.x_columns = list(x.columns)
        self.y_columns = list(y.columns)
        self.nodes: List[TreeNode] = []
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.disjoint_mask = disjoint_mask
        self.number_of_samples, self.number_of_features = self.x.shape
        self.logger = logging.getLogger(type(self).__name__)

    @abstractmethod
    def is_categorical(self, acolumn: str) -> bool:
        return False

    @abstractmethod
    def is_continuous(self, acolumn: str) -> bool:
        return True

    def is_split_feature(self, acolumn: str) -> bool:
        return True

    @abstractmethod
    def calculate_score(self, anode: TreeNode) -> Any:
        pass

    @abstractmethod
    def better_split_score(self, ascore1: Any, ascore2: Any) -> bool:
        return ascore1 > ascore2

    @abstractmethod
    def score_split_categorical(self, anode: TreeNode, split_value: Any, split_feature: str) -> Any:
        pass

    @abstractmethod
    def score_split_continuous(self, anode: TreeNode, split_value: float, split_feature: str) -> Any:
        pass

    def find_best_split(self, anode: TreeNode) -> Optional[Tuple[str, Union[int, float], Any]]:
        raise _pending("find_best_split")

    @abstractmethod
    def stop_split(self, anode: TreeNode) -> bool:
        raise _pending("stop_split")

    @abstractmethod
    def get_real_name(self, afeature: str, avalue: int) -> str:
        return rules.value_text(avalue)

    @abstractmethod
    def is_node_segment_valid(self, anode: TreeNode) -> bool:
        return anode.isleaf()

    def simplify_segment_name(self, asegment_name: str) -> str:
        raise _pending("simplify_segment_name")

    def get_title(self) -> str:
        return "Abstract Decision Tree"

    def create_split_node(
        self, anode: TreeNode, splitfunc: Callable, split_value: Any, split_symbol: str, column_name: str
    ) -> TreeNode:
        raise _pending("create_split_node")

    def build_decision_tree(self) -> None:
        raise _pending("build_decision_tree")

    def get_segments(self, simplify: bool = True) -> SegmentSummaryDict:
        raise _pending("get_segments")

    def get_all_segments(self, simplify: bool = True, include_segments_below_min=False) -> SegmentSummaryDict:
        raise _pending("get_all_segments")

    def as_dot(self) -> str:
        raise _pending("as_dot")

    # One memo per accessor, shared by every tree: the key holds the tree and the node, which stay
    # alive while their entry does, so an entry never answers for a different object.
    @lru_cache(maxsize=32)
    def get_x_masked_feature(self, anode: TreeNode, afeature: Optional[str] = None) -> np.ndarray:
        return self.x[anode.x_int_mask, _column_position(self.x_columns, afeature)]

    @lru_cache(maxsize=32)
    def get_x_masked(self, anode: TreeNode) -> np.ndarray:
        return self.x[anode.x_int_mask, :]

    @lru_cache(maxsize=32)
    def get_y_masked_feature(self, anode: TreeNode, afeature: Optional[str] = None) -> np.ndarray:
        return self.y[anode.y_int_mask, _column_position(self.y_columns, afeature)]

    @lru_cache(maxsize=32)
    def get_y_masked(self, anode: TreeNode) -> np.ndarray:
        return self.y[anode.y_int_mask, :]

    @abstractmethod
    def exceeds_threshold(self, anode: TreeNode) -> bool:
        return True


class OvixBaseDecisionTree(BaseDecisionTree):
    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        continuous: Optional[List[str]] = None,
        categorical: Optional[List[str]] = None,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        maximize: bool = True,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        self.config = kwargs
        self.continuous = continuous if continuous is not None else []
        self.categorical = categorical if categorical is not None else []
        self.maximize = maximize
        self.find_most_granular = find_most_granular
        self.split_on_features = split_on_features if split_on_features is not None else list(x.columns)
        self.threshold = threshold
        self.and_splitter: re.Pattern = re.compile(rules.AND_PATTERN, re.DOTALL)
        self.whitespace_splitter: re.Pattern = re.compile(rules.WHITESPACE_PATTERN, re.DOTALL)
        super().__init__(x, y, min_samples, max_depth, **kwargs)

    def is_split_feature(self, acolumn: str) -> bool:
        return acolumn in self.split_on_features

    def is_categorical(self, acolumn: str) -> bool:
        return acolumn in self.categorical

    def is_continuous(self, acolumn: str) -> bool:
        return acolumn in self.continuous

    def better_split_score(self, ascore1: Any, ascore2: Any) -> bool:
        raise _pending("better_split_score")

    def get_real_name(self, afeature: str, avalue: int) -> str:
        raise _pending("get_real_name")

    def simplify_segment_name(self, asegment_name: str) -> str:
        raise _pending("simplify_segment_name")

    def stop_split(self, anode: TreeNode) -> bool:
        raise _pending("stop_split")

    @abstractmethod
    def score_split(
        self,
        anode: TreeNode,
        split_feature: str,
        split_function: Callable[[np.ndarray, Any], List[bool]],
        split_value: Any,
        split_symbol: str,
    ) -> Any:
        pass

    def score_split_categorical(self, anode: TreeNode, split_value: Any, split_feature: str) -> Any:
        def equal(values, value):
            return values == value

        return self.score_split(anode, split_feature, equal, split_value, "==")

    def score_split_continuous(self, anode: TreeNode, split_value: float, split_feature: str) -> Any:
        def at_most(values, value):
            return values <= value

        return self.score_split(anode, split_feature, at_most, split_value, "<=")

    def exceeds_threshold(self, anode: TreeNode) -> bool:
        raise _pending("exceeds_threshold")

    def is_node_segment_valid(self, anode: TreeNode) -> bool:
        return self.exceeds_threshold(anode)

    def has_valid_children(self, anode: TreeNode) -> bool:
        raise _pending("has_valid_children")

    @staticmethod
    def guess_categorical_continuous(data: Union[pd.DataFrame, np.ndarray], acolumns: List[str]) -> Tuple[List[str], List[str]]:
        raise _pending("guess_categorical_continuous")
