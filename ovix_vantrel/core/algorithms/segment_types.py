"""The record of one segment found by a segment tree, and the listing type of every tree."""

from __future__ import annotations

from typing import Any, Dict, List, NamedTuple, Optional, Union

import numpy as np


class SegmentSummary(NamedTuple):
    business_rule_or_mask: Union[str, List[Any], np.ndarray, None]
    score: Any
    number_of_samples: int
    total_number_of_samples: int
    raw_business_rule: str = ""
    parent_business_rule: Optional[str] = None


SegmentSummaryDict = Dict[str, SegmentSummary]
