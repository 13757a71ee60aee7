"""The options of a data-issue search, declared outside the data-issue package so that the snapshot's
data scan can take them without loading the pipelines while it is itself being loaded."""

from __future__ import annotations

from dataclasses import dataclass, fields
from typing import Any, Dict, Optional, Sequence


@dataclass(frozen=True)
class SearchOptions:
    """What a search looks for besides the pairs of features: features missing from or unknown to
    the comparison, and the features (all of them when a filter is None) checked for identical
    values, values beyond the base's range, missing and unknown categories."""

    search_for_missing_features: bool = True
    search_for_unknown_features: bool = True
    identical_feature_filter: Optional[Sequence[str]] = None
    range_feature_filter: Optional[Sequence[str]] = None
    missing_category_feature_filter: Optional[Sequence[str]] = None
    unknown_category_feature_filter: Optional[Sequence[str]] = None

    def keywords(self) -> Dict[str, Any]:
        """The options by name, each value the very object that was given."""
        return {field.name: getattr(self, field.name) for field in fields(self)}

