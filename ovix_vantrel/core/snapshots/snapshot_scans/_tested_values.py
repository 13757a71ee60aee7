"""What a threshold scan tests and how, declared once with its defaults for each kind of scan: the
scan's `execute` lists the fields one by one, by name, each defaulting to its field here, and so does
the snapshot operation that runs it."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, FrozenSet, List, Mapping, Optional, Tuple, TypedDict

Threshold = Tuple[float, float]

# The interval of a metric that no interval is given for, in the pipelines' metric tests.
DEFAULT_METRIC_INTERVAL: Threshold = (0.5, 1.0)


class _IgnoredSides:
    ignore_lower_threshold: Any
    ignore_upper_threshold: Any

    @property
    def ignored_sides(self) -> Tuple[Any, Any]:
        """(ignore_lower_threshold, ignore_upper_threshold), as the scans' runs take them."""
        return self.ignore_lower_threshold, self.ignore_upper_threshold


@dataclass(frozen=True)
class MetricsUnderTest(_IgnoredSides):
    """The registered metrics tested (all, or those named) and the intervals given for them. Only
    the lower bound counts by default: a metric such as an accuracy must not fall below it."""

    thresholds: Optional[Mapping[str, Tuple[float, float]]] = None
    ignore_lower_threshold: bool = False
    ignore_upper_threshold: bool = True
    metric_filter: Optional[List[str]] = None


@dataclass(frozen=True)
class GapsUnderTest(MetricsUnderTest):
    """Metrics tested against their upper bound only, by default: a gap between the protected
    groups, or a share of odd values, must not rise above it."""

    ignore_lower_threshold: bool = True
    ignore_upper_threshold: bool = False


@dataclass(frozen=True)
class DriftUnderTest(_IgnoredSides):
    """The drift measures applied (all, or those named) and the intervals given for them. The ignore
    flags default to None: each measure then tests its own side, the upper bound of a distance and
    the lower bound of a p-value, where small means drift."""

    thresholds: Optional[Mapping[str, Threshold]] = None
    drift_measures: Optional[List[str]] = None
    ignore_lower_threshold: Optional[bool] = None
    ignore_upper_threshold: Optional[bool] = None


@dataclass(frozen=True)
class ConceptDriftUnderTest(_IgnoredSides):
    """The concept-drift measures applied (all, or those named) and the intervals given for them;
    only the upper bound counts by default."""

    thresholds: Optional[Mapping[str, Threshold]] = None
    concept_drift_measures: Optional[List[str]] = None
    ignore_lower_threshold: bool = True
    ignore_upper_threshold: bool = False


# The keywords an operation passes on beyond its own parameters, declared so that editors and type
# checkers know them (a misspelt one is reported before anything runs); the scans refuse any other.


class NoPassedKeywords(TypedDict, total=False):
    """An operation that passes no keyword on: its extra keywords are refused."""


class DriftBinning(TypedDict, total=False):
    """How the histogram drift measures bin a numeric feature: ``number_of_bins`` bins (a whole number from
    1 to 1000; by default 1 + 3.322 log10 of the number of values of both datasets, at least 10) of equal
    width over both datasets' range (``bucket_type`` "bins", the default) or at both datasets' percentiles
    ("quantiles"). With neither given, the bins are those the scan derives from the data (Scott's rule)."""

    number_of_bins: int
    bucket_type: str


class DriftTreeOptions(DriftBinning, total=False):
    """What the feature-drift segment search passes on besides its own parameters: the binning of the
    measures, the depth of its trees and the columns they may split on."""

    max_tree_depth: int
    split_on_features: List[str]


class ConceptDriftTreeOptions(TypedDict, total=False):
    """What the concept-drift segment search passes on to its trees: the bins of continuous values,
    the depth of the trees and the columns they may split on."""

    number_of_bins: int
    max_depth: int
    split_on_features: List[str]


def passed_keywords(options: type) -> FrozenSet[str]:
    """The keywords a TypedDict of passed keywords declares."""
    return frozenset(options.__annotations__)
