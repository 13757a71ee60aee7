"""Steps the model and drift scans share: the whole-dataset segment, selection by name, the inputs of a
metric of the whole population,
the refusal of a threshold that cannot fire, the test of a value against its interval,
predictions from a snapshot's model, and the issue-list limit; and the rules by which every public
operation refuses an argument that cannot mean anything, before its scan is recorded."""

from __future__ import annotations

import dataclasses
import math
import numbers
import reprlib
import uuid
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Set, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core._nearest_names import nearest_name, with_nearest
from ovix_vantrel.core.calculation_handlers import get_calculation_handler
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.datasets.builders._role_names import pandas_holds_lists
from ovix_vantrel.core.issues.issues import IssueAggregate, Segment, SegmentBuilder
from ovix_vantrel.core.models.model import fit_unfitted
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult

BOTH_THRESHOLDS_IGNORED = "Both the upper and lower threshold cannot be ignored."

# The values each built-in test and measure can take, by its name: p-values lie in [0, 1], distances and
# divergences are at least 0.
_P_VALUE_RANGE = (0.0, 1.0)
_FROM_ZERO = (0.0, math.inf)
VALUE_RANGES: Dict[str, Tuple[float, float]] = {
    **dict.fromkeys(("kolmogorov_smirnov", "anderson_darling"), _P_VALUE_RANGE),
    **dict.fromkeys(("psi", "jensen_shannon", "earth_mover_distance", "jensen_shannon_distance", "kl_divergence"),
                    _FROM_ZERO),
}


def is_set_flag(flag: Any) -> bool:
    """A flag given as True, NumPy's true included; None and anything that is no flag are not set."""
    return isinstance(flag, (bool, np.bool_)) and bool(flag)


def refuse_both_ignored(ignore_lower_threshold: Any, ignore_upper_threshold: Any) -> None:
    """A threshold with both bounds ignored can find nothing: refuse it before the scan starts."""
    if is_set_flag(ignore_lower_threshold) and is_set_flag(ignore_upper_threshold):
        raise ValueError(BOTH_THRESHOLDS_IGNORED)


class NotApplicable(float):
    """The value of a measure that does not apply to a feature's kind (a test of ordered numbers on
    text categories): not a number wherever it is read, and no test either, so it is counted neither
    as tested nor as found."""

    def __new__(cls) -> "NotApplicable":
        return super().__new__(cls, "nan")

    def __reduce__(self) -> Any:
        return NotApplicable, ()

    def __repr__(self) -> str:
        return "not computable"


def is_not_computable(value: Any) -> bool:
    """None and not-a-number: a value that was tested but can never be an issue."""
    if value is None:
        return True
    try:
        return math.isnan(value)
    except TypeError:
        return False


def population_metric_inputs(data: Any, predictions: Any, target: Any, outcome_labels: Tuple[Any, Any]) -> Dict[str, Any]:
    """The keyword arguments of a metric computed over the whole population: the rows, the outcome
    labels (positive, negative) and no protected groups."""
    positive, negative = outcome_labels
    return dict(
        data=data,
        pred=predictions,
        label=target,
        positive_outcome_label=positive,
        negative_outcome_label=negative,
        protected=None,
        privileged=None,
        unprivileged=None,
    )


def interval_for(name: str, threshold_lookup: Optional[Mapping[str, Any]], default: Any) -> Any:
    """The interval the caller gave for a metric or measure, else its default."""
    if threshold_lookup is not None and name in threshold_lookup:
        return open_bounds(threshold_lookup[name])
    return default


def open_bounds(interval: Any) -> Any:
    """The interval with a bound given as None (no bound on that side) as an infinite one, which every
    value lies within."""
    lower, upper = interval
    if lower is not None and upper is not None:
        return interval
    return (-math.inf if lower is None else lower, math.inf if upper is None else upper)


def widened_bounds(value: Any, interval: Tuple[Any, Any], ignore_lower: bool, ignore_upper: bool) -> Tuple[Any, Any]:
    """The interval's bounds, an ignored one widened to the value so that the value cannot cross it."""
    lower, upper = interval
    if ignore_lower and not is_not_computable(value):
        lower = min(value, lower)
    if ignore_upper and not is_not_computable(value):
        upper = max(value, upper)
    return lower, upper


def side_out_of(value: Any, low: Any, high: Any, below: Any, above: Any) -> Any:
    """The side (``below`` or ``above``) of the inclusive interval [low, high] that the value falls
    out of; None inside it, and None for a value that cannot be computed."""
    if is_not_computable(value) or low <= value <= high:
        return None
    return below if low > value else above


def count_verdict(aggregates: Mapping[Any, IssueAggregate], sides: Iterable[Any], found: Any) -> Optional[IssueAggregate]:
    """Counts one value as tested on every tested side it did not fall out of, and answers the
    aggregate of the side it fell out of when that side is tested (None otherwise), for the
    caller to add the issue to."""
    for side in sides:
        if side != found and side in aggregates:
            aggregates[side].add_issue_tested()
    return aggregates.get(found) if found is not None else None


def global_segment(tags: Set[str], number_of_samples: int) -> Segment:
    """The segment "all": global, with the dataset's row count as its volume."""
    return (
        SegmentBuilder()
        .reset()
        .add_name("all")
        .add_tag(tags)
        .add_business_rule("all")
        .add_mask([])
        .add_global_tag(True)
        .add_number_of_samples(number_of_samples)
        .add_total_number_of_samples(number_of_samples)
        .build()
    )


def role_features(dataset: Any, names: Iterable[str]) -> List[str]:
    """The names of ``names`` (a role's list) that are features of the dataset. A Spark dataset gives its
    prediction column and an unretained protected column a role too, though neither is a feature."""
    features = set(dataset.feature_names)
    return [name for name in names if name in features]


def dataset_rows(dataset: Any) -> int:
    return int(dataset.number_of_samples) if dataset is not None else 0


def select_by_name(
    registry: Iterable[Callable[..., Any]], names: Optional[Sequence[str]], parameter: str = "metric_filter"
) -> List[Callable[..., Any]]:
    """Registry members whose name is listed, in registry order; all of them for no list. A text in
    place of the list, and a listed name that no member has, are refused: either would leave the
    scan testing less than the caller asked for without a word."""
    members = list(registry)
    if names is not None:
        refuse_unknown_names(names, [member.__name__ for member in members], parameter)
    return _named_members(members, names)


def _named_members(members: List[Callable[..., Any]], names: Optional[Sequence[str]]) -> List[Callable[..., Any]]:
    if names is None:
        return members
    wanted = set(names)
    return [member for member in members if member.__name__ in wanted]


def refuse_text_for_names(names: Any, parameter: str) -> None:
    """A single text where a list of names belongs would be read letter by letter: refuse it."""
    if isinstance(names, str):
        raise TypeError(f"{parameter} must be a list of names, not the text {names!r}: write [{names!r}].")


def _unknown(names: Sequence[Any], known: Sequence[str]) -> List[Any]:
    return [name for name in dict.fromkeys(names) if name not in known]


def refuse_unknown_names(names: Any, known: Sequence[str], parameter: str) -> None:
    """Refuse a text in place of a list of names, and every listed name that is not known, naming the
    nearest known name and all of them."""
    refuse_text_for_names(names, parameter)
    unknown = _unknown(names, known)
    if unknown:
        raise ValueError(
            f"{parameter} names what is not known: {', '.join(with_nearest(name, known) for name in unknown)}; "
            f"the known names are: {', '.join(known)}."
        )


def chosen_measures(
    registry: Iterable[Callable[..., Any]], names: Optional[Sequence[str]], kind: str, parameter: str = "drift_measures"
) -> List[Callable[..., Any]]:
    """The registered measures named, in registry order (all of them for None). A selection of none,
    and a name no measure has beside known ones, are refused."""
    refuse_text_for_names(names, parameter)
    members = list(registry)
    measures = _named_members(members, names)
    if not measures:
        raise ValueError(f"No applicable {kind} measures available. {_unselected(members, names or [], kind)}")
    if _unknown(names or [], [member.__name__ for member in members]):
        raise ValueError(_unselected(members, names or [], kind))
    return measures


def _unselected(registry: Sequence[Callable[..., Any]], names: Sequence[str], kind: str) -> str:
    """Why a list of measure names selects none or less than it lists: which names are unknown (with
    the nearest known one), and the names there are."""
    known = [member.__name__ for member in registry]
    listed = ", ".join(known)
    if not names:
        return f"The list of {kind} measures is empty; the known ones are: {listed}."
    unknown = ", ".join(with_nearest(name, known) for name in _unknown(names, known))
    return f"No {kind} measure is named {unknown}; the known ones are: {listed}."


def threshold_parameters(
    registry: Iterable[Callable[..., Any]],
    interval_of: Callable[[str], Any],
    ignored_sides: Tuple[Any, Any],
    selection_parameter: str = "metric_filter",
) -> Dict[str, Any]:
    """The advertised parameters of a scan that tests registry members against intervals: each
    member's default interval, the ignore flags' defaults and the parameter that selects members."""
    names = [member.__name__ for member in registry]
    ignore_lower, ignore_upper = ignored_sides
    return {
        "thresholds": {name: interval_of(name) for name in names},
        "ignore_lower_threshold": ignore_lower,
        "ignore_upper_threshold": ignore_upper,
        selection_parameter: names,
    }


def with_issue_limit(result: ScanResult, issue_storage_limit: int) -> ScanResult:
    """The result with its first issues only; the aggregates keep counting all of them."""
    return dataclasses.replace(result, issues=list(result.issues[:issue_storage_limit]))


def snapshot_predictions(snapshot: Any, data: Any, target: Any, exclude: Any) -> Tuple[Any, Any]:
    """(data a back-end returned with its predictions or None, predictions) for validation data
    that holds no predictions of its own. A model that is not fitted yet is fitted first on the
    training part; a fitted model is never refitted."""
    handler = get_calculation_handler("predictions", type(data))
    if handler is not None:
        return handler(
            snapshot.model,
            data,
            prediction_label=f"predictions_{uuid.uuid4()}",
            target_label=target,
            exclude_labels=exclude,
        )
    if snapshot.dataset.data_backend is not DataBackend.PANDAS:
        # The model would be handed the frame itself and fail inside its own library, naming no cause.
        # The trees' module is imported here only: the scans' import road stays without SciPy.
        from ovix_vantrel.core.algorithms.metric_dataset_decision_tree import NO_FRAME_PREDICTIONS

        raise ValueError(NO_FRAME_PREDICTIONS)
    model = snapshot.model
    if not model.isfitted:
        fit_unfitted(model, snapshot.dataset.features_training, snapshot.dataset.target_training)
    return None, model.predict(data)


# ------------------------------------------------------------ arguments that cannot mean anything
#
# Each public operation hands the arguments it was called with to `refuse_unusable_arguments` before it
# records a scan. A rule is chosen by the argument's name, so an argument means one thing wherever it is
# taken; an operation whose argument of a shared name means something else (a z-score called
# ``threshold``) says so by naming the rule itself.

THRESHOLDS_LOWER_ABOVE_UPPER = "The lower threshold cannot be greater than the upper threshold."


def _is_finite_number(value: Any) -> bool:
    # A flag is no bound or share, though Python counts True as 1.
    return isinstance(value, numbers.Real) and not isinstance(value, bool) and math.isfinite(value)


def _is_whole_number(value: Any) -> bool:
    return _is_finite_number(value) and float(value).is_integer()


def refuse_unusable_interval(bounds: Any, label: str) -> None:
    """A (lower, upper) pair of finite numbers or None, lower not above upper; a two-item list (as a
    JSON configuration gives it) is a pair too."""
    if isinstance(bounds, (str, bytes)) or not isinstance(bounds, Sequence) or len(bounds) != 2:
        raise TypeError(f"{label} must be a pair (lower, upper) of numbers or None, not {reprlib.repr(bounds)}.")
    for bound in bounds:
        if bound is not None and not _is_finite_number(bound):
            raise ValueError(
                f"{label} = {tuple(bounds)!r}: each bound must be a finite number or None, not {bound!r}."
            )
    lower, upper = bounds
    if lower is not None and upper is not None and lower > upper:
        raise ValueError(f"{THRESHOLDS_LOWER_ABOVE_UPPER} {label} = {tuple(bounds)!r}.")


def refuse_bounds_beyond_range(bounds: Any, value_range: Optional[Tuple[float, float]], label: str, measured: str) -> None:
    """Bounds within the values the measure can take: a p-value interval of (1.5, 2) would flag every
    value, a distance's (-5, -1) none, without a word."""
    if value_range is None:
        return
    least, most = value_range
    for bound in bounds:
        if bound is not None and not least <= bound <= most:
            takes = f"from {least:g} to {most:g}" if math.isfinite(most) else f"of at least {least:g}"
            raise ValueError(
                f"{label} = {tuple(bounds)!r}: {measured} takes values {takes}, so each bound must lie among "
                f"them, not {bound!r}."
            )


def refuse_unusable_thresholds(thresholds: Any, known: Sequence[str], parameter: str = "thresholds") -> None:
    """Every key a name the operation tests (a misspelt one would leave its default interval in force
    without a word), every value an interval that can be tested, within the values its measure takes."""
    if thresholds is None:
        return
    if not isinstance(thresholds, Mapping):
        raise TypeError(
            f"{parameter} must map a tested name to its (lower, upper) interval, not {reprlib.repr(thresholds)}."
        )
    refuse_unknown_names(list(thresholds), list(known), parameter)
    for name, bounds in thresholds.items():
        refuse_unusable_interval(bounds, f"{parameter}[{name!r}]")
        refuse_bounds_beyond_range(bounds, VALUE_RANGES.get(name), f"{parameter}[{name!r}]", name)


def refuse_interval_beyond_ranges(bounds: Any, tested_names: Optional[Sequence[str]], label: str) -> None:
    """An interval for every tested name: within the values all of them take, where each one's are known."""
    ranges = [VALUE_RANGES.get(name) for name in tested_names or []]
    if not ranges or any(value_range is None for value_range in ranges):
        return
    common = (max(least for least, _ in ranges), min(most for _, most in ranges))
    refuse_bounds_beyond_range(bounds, common, label, "every measure it bounds")


def refuse_unless_flag(value: Any, parameter: str, unset_allowed: bool = False) -> None:
    """A flag is True or False (NumPy's too): a text such as "no" would count as true."""
    if isinstance(value, (bool, np.bool_)) or (unset_allowed and value is None):
        return
    allowed = "True, False or None" if unset_allowed else "True or False"
    raise TypeError(f"{parameter} must be {allowed}, not {type(value).__name__} {reprlib.repr(value)}.")


def refuse_unknown_columns(
    names: Any, columns: Sequence[Any], parameter: str, holder: str = "the snapshot's datasets do"
) -> None:
    """A list of column names (or one name where a single column is taken as text) that names only
    columns of the dataset, each unknown one with the nearest column name."""
    if names is None:
        return
    listed = [names] if isinstance(names, str) else names
    if not isinstance(listed, Iterable):
        raise TypeError(f"{parameter} must be a list of column names, not {reprlib.repr(names)}.")
    listed = list(listed)
    # The nearest column is found by its text and shown as its label: a column labelled by a number (a
    # frame made from an array) is suggested as that number, not as the very text that named no column.
    labels: Dict[str, Any] = {}
    for column in columns:
        labels.setdefault(str(column), column)
    absent = [name for name in dict.fromkeys(listed) if name not in columns]
    if absent:
        raise ValueError(
            f"{parameter} names columns that {holder} not have: "
            f"{', '.join(_with_nearest_label(name, labels) for name in absent)}"
        )


def _with_nearest_label(name: Any, labels: Dict[str, Any]) -> str:
    nearest = nearest_name(str(name), list(labels))
    return f"{name!r} (did you mean {labels[nearest]!r}?)" if nearest else repr(name)


def refuse_unless_number(value: Any, parameter: str) -> None:
    """A bound is a number: text or a flag in its place would fail in a comparison once the scan had started."""
    if value is not None and (isinstance(value, bool) or not isinstance(value, numbers.Real)):
        raise TypeError(f"{parameter} must be a number, not {type(value).__name__} {reprlib.repr(value)}.")


def refuse_unless_share(value: Any, parameter: str) -> None:
    """A share: a number from 0 to 1."""
    refuse_unless_number(value, parameter)
    if value is not None and not (_is_finite_number(value) and 0 <= value <= 1):
        raise ValueError(f"{parameter} must be a share from 0 to 1, got {reprlib.repr(value)}.")


def refuse_unless_number_from_zero(value: Any, parameter: str) -> None:
    """A bound with no top, such as a z-score: a finite number, at least 0."""
    refuse_unless_number(value, parameter)
    if value is not None and not (_is_finite_number(value) and value >= 0):
        raise ValueError(f"{parameter} must be a finite number of at least 0, got {reprlib.repr(value)}.")


def refuse_unless_count(value: Any, parameter: str, smallest: int = 1) -> None:
    """A count or a size: a whole number, at least ``smallest``."""
    if value is not None and not (_is_whole_number(value) and value >= smallest):
        raise ValueError(f"{parameter} must be a whole number of at least {smallest}, got {reprlib.repr(value)}.")


def refuse_unusable_margins(margins: Any, columns: Sequence[Any], parameter: str = "margin_per_field") -> None:
    """Margins by column: each key a column, each margin a share."""
    if margins is None:
        return
    if not isinstance(margins, Mapping):
        raise TypeError(f"{parameter} must map column names to margins, not {reprlib.repr(margins)}.")
    refuse_unknown_columns(list(margins), columns, parameter)
    for name, margin in margins.items():
        refuse_unless_share(margin, f"{parameter}[{name!r}]")


def refuse_unusable_orderings(orderings: Any, columns: Sequence[Any], parameter: str = "orderings") -> None:
    """Pairs (lesser, greater) of columns."""
    if orderings is None:
        return
    for ordering in orderings:
        if isinstance(ordering, str) or not isinstance(ordering, Sequence) or len(ordering) != 2:
            raise TypeError(f"{parameter} must list pairs (lesser column, greater column), not {reprlib.repr(ordering)}.")
        refuse_unknown_columns(list(ordering), columns, parameter)


def refuse_snapshot_without_data(snapshot: Any) -> None:
    """A snapshot read back from the library database holds the record only: its datasets and model stay
    with the objects it was created from, and every scan needs them."""
    if snapshot is not None and getattr(snapshot, "read_back_without_data", False):
        raise ValueError(
            f"The snapshot {snapshot.name!r} was read back from the library database without its data (the "
            "database keeps results, not datasets or models), so it cannot be scanned: scan the snapshot that "
            "snapshots.create() returned, or create one again from its datasets and model."
        )


# What the ``features`` of a scan may name: any column it reads (the target too), only the features
# (a scan that compares features, which the target is not), or only the continuous (or categorical) ones,
# and a target of that kind.
ANY_COLUMN = "any column"
FEATURES_ONLY = "features"
CONTINUOUS_ONLY = "continuous"
CATEGORICAL_ONLY = "categorical"


def refuse_unreadable_features(names: Sequence[Any], dataset: Any, features_read: str, parameter: str) -> None:
    """Names of columns the dataset has, refused where the scan cannot read them as features of its kind."""
    target = getattr(dataset, "target_name", None)
    if features_read == FEATURES_ONLY and target is not None and target in names:
        raise ValueError(
            f"{parameter} names the target {target!r}, which is not a feature: the target's drift is "
            "measured by scan_target_drift_metrics; name features only, or pass None for every feature."
        )
    if features_read in _OTHER_KIND:
        refuse_features_of_kind(names, dataset, features_read, parameter)


# The kind of column a scan that reads one kind only refuses, and the texts of its refusal.
_OTHER_KIND = {
    CATEGORICAL_ONLY: ("continuous", "compares categories only", "categorical"),
    CONTINUOUS_ONLY: ("categorical", "measures continuous values only", "continuous"),
}


def refuse_features_of_kind(names: Sequence[Any], dataset: Any, features_read: str, parameter: str) -> None:
    """Names of columns of the kind the scan cannot read (the target counted by its own kind), refused."""
    other, reads, wanted = _OTHER_KIND[features_read]
    refused_kind = set(getattr(dataset, f"{other}_features", None) or [])
    target = getattr(dataset, "target_name", None)
    if target is not None and bool(getattr(dataset, "target_categorical", other == "continuous")) == (other == "categorical"):
        refused_kind.add(target)
    refused = [name for name in dict.fromkeys(names) if name in refused_kind]
    if refused:
        raise ValueError(
            f"{parameter} names {other} columns, which this scan cannot test as it {reads}: "
            f"{', '.join(repr(name) for name in refused)}; name {wanted} features, or pass None for every "
            f"{wanted} feature."
        )


def refuse_empty_column_list(names: Any, parameter: str) -> None:
    # An empty list would leave the scan testing nothing, or (where empty reads as "not given") everything.
    if names is not None and not isinstance(names, str) and hasattr(names, "__len__") and len(names) == 0:
        raise ValueError(f"{parameter} is empty: name at least one column, or pass None for every feature.")


# Built-in association measures that read both their sides as numbers; a text category given to one of
# them would fail inside NumPy once the scan had started.
_NUMERIC_MEASURES = frozenset({"pearsons", "spearmans", "pointbiserial"})


# The association measure of two category columns: a continuous column read as categories has almost one
# category per row, and its association with anything comes out near 1.
_CATEGORY_MEASURES = frozenset({"cramersv"})


def refuse_measure_of_wrong_kind(measure: Any, parameter: str, dataset: Any, protected: bool) -> None:
    """A categorical measure parameter given a measure of numbers, where the categorical columns it would
    measure hold text: the categorical features, and the target they are measured against (with
    ``protected``, the protected column instead); and a measure of categories for a continuous side."""
    if parameter.endswith("_continuous_measure") and measure in _CATEGORY_MEASURES:
        raise ValueError(
            f"{parameter}={measure!r} measures two categorical columns, but this parameter measures continuous "
            "columns, whose many distinct values would each count as a category: choose a measure of numbers, "
            f"such as {'pointbiserial' if parameter == 'binary_continuous_measure' else 'spearmans'}."
        )
    if not parameter.startswith("categorical_") or measure not in _NUMERIC_MEASURES or dataset is None:
        return
    text = [name for name in dict.fromkeys(getattr(dataset, "categorical_features", None) or [])
            if _holds_text(dataset, name)]
    if protected:
        if _protected_holds_text(dataset):
            text.append(dataset.protected_name)
    elif getattr(dataset, "target_categorical", False) and _holds_text(dataset, dataset.target_name):
        text.append(dataset.target_name)
    if text:
        lists = [name for name in text if _holds_containers(dataset, name)]
        held = " and ".join(f"{', '.join(repr(name) for name in names)} hold {kind}" for kind, names in
                            (("text", [name for name in text if name not in lists]), ("lists", lists)) if names)
        raise ValueError(
            f"{parameter}={measure!r} measures numbers, but the categorical columns {held}: choose a measure of "
            f"categories, such as {'cramersv' if parameter == 'categorical_categorical_measure' else 'rankbiserial'}."
        )


def _protected_holds_text(dataset: Any) -> bool:
    # The protected column is no feature: its values are read apart (a pandas dataset holds them as a series).
    values = getattr(dataset, "protected", None) if getattr(dataset, "protected_name", None) is not None else None
    kind = getattr(values, "dtype", None)
    if kind is None or not hasattr(values, "iloc"):
        return False
    return not (pd.api.types.is_numeric_dtype(kind) or pd.api.types.is_bool_dtype(kind))


def _holds_text(dataset: Any, name: Any) -> bool:
    try:
        # None: a column this back end does not know by that name.
        return dataset.is_numerical(name) is False
    except (KeyError, AttributeError, NotImplementedError):
        return False


# The rule of each argument a public operation may take, by the argument's name. Column lists are
# checked against the columns the operation reads; ``thresholds`` against the names it tests.
_COLUMN_LISTS = frozenset({
    "features", "rca_search_features", "split_on_features", "duplicate_features_subset",
    "identical_feature_filter", "missing_category_feature_filter", "unknown_category_feature_filter",
    "range_feature_filter", "filter_ids",
})
# Lists of features that choose what a scan tests or splits on: none chosen is a call that means nothing.
# (An empty filter of the data-issues search turns that one check off while the others run.)
_FEATURE_LISTS = frozenset({"features", "rca_search_features", "split_on_features", "duplicate_features_subset"})
_MEASURE_NAMES = frozenset({
    "continuous_continuous_measure", "categorical_categorical_measure", "categorical_continuous_measure",
    "binary_continuous_measure",
})
_SINGLE_COLUMNS = frozenset({"group_by"})
_SNAPSHOTS = frozenset({"snapshot", "other"})
# The scans that compare the values of the features they read between two datasets.
_COMPARING_VALUES = frozenset({FEATURES_ONLY, CATEGORICAL_ONLY})
_INTERVAL_MAPS = frozenset({"thresholds", "metric_thresholds"})
_INTERVALS = frozenset({"threshold_interval"})
_SHARES = frozenset({"margin", "leakage_threshold"})
# Flags, and the two of them that None sets to the tested measure's own side.
_FLAGS = frozenset({"find_most_granular", "search_for_missing_features", "search_for_unknown_features"})
_SIDE_FLAGS = frozenset({"ignore_lower_threshold", "ignore_upper_threshold"})
_COUNTS = frozenset({"minimum_segment_size", "nr_groups", "max_tree_depth", "max_depth", "k"})
# A limit of 0 stores no issue, which is what it says.
_LIMITS = frozenset({"issue_storage_limit"})


def refuse_unless_snapshot(value: Any, parameter: str) -> None:
    """A snapshot argument holds a snapshot (a name in its place would fail on its first read)."""
    if value is not None and not (hasattr(value, "dataset") and hasattr(value, "comparison_dataset")):
        raise TypeError(
            f"{parameter} must be a snapshot (as project.snapshots.create() returns it), not "
            f"{type(value).__name__} {reprlib.repr(value)}."
        )


def refuse_same_outcome_labels(arguments: Mapping[str, Any]) -> None:
    """One label as both outcomes would count every row of it twice: as positive and as negative."""
    for kind in ("label", "class"):
        positive, negative = arguments.get(f"positive_outcome_{kind}"), arguments.get(f"negative_outcome_{kind}")
        if positive is not None and positive == negative:
            raise ValueError(
                f"positive_outcome_{kind} and negative_outcome_{kind} are both {positive!r}: the positive and the "
                "negative outcome must be different labels of the target."
            )


class _NotGiven:
    """The default of an argument an operation takes but must never be given: its signature shows the
    argument, and any value a caller passes, the usual defaults included, is told apart from it."""

    __slots__ = ()

    def __repr__(self) -> str:
        return "<not given>"

    def __reduce__(self) -> str:
        return "NOT_GIVEN"


NOT_GIVEN = _NotGiven()


def refuse_outcome_labels() -> Dict[str, Callable[[Any, str], None]]:
    """The rules of the outcome labels of an operation that reads none: a label given would change nothing,
    whatever its value, and is refused by name."""

    def refuse(value: Any, parameter: str) -> None:
        if value is not NOT_GIVEN:
            raise ValueError(
                f"{parameter}={value!r}: this scan reads no outcome labels, so it would change nothing; leave it out."
            )

    return {"positive_outcome_label": refuse, "negative_outcome_label": refuse}


_SPARK_CONTAINER_TYPES = frozenset({"array", "map", "struct"})


def refuse_columns_of_lists(dataset: Any, names: Optional[Iterable[Any]]) -> None:
    """Columns whose entries are lists (or other containers) are neither categories nor numbers: comparing
    them would test nothing of their values without a word. Pandas datasets are read; a Spark dataset's
    schema says so (arrays, maps and structs)."""
    if dataset is None:
        return
    frame = getattr(dataset, "_x_train", None)
    schema = getattr(getattr(dataset, "_training_data", None), "schema", None)
    wanted = list(names) if names is not None else list(getattr(dataset, "feature_names", []))
    if isinstance(frame, pd.DataFrame):
        held = [name for name in wanted if name in frame.columns and _holds_containers(dataset, name)]
    elif schema is not None:
        held = [name for name in wanted if name in schema.names
                and schema[name].dataType.typeName() in _SPARK_CONTAINER_TYPES]
    else:
        return
    if held:
        raise ValueError(
            f"The columns {', '.join(repr(name) for name in held)} hold lists (or other containers) in their "
            "entries, which no scan compares: turn each into values of its own (one column per item, or the "
            "list's text) or leave it out of the features."
        )


def _holds_containers(dataset: Any, name: Any) -> bool:
    for part in ("_x_train", "_x_valid", "_x_test"):
        frame = getattr(dataset, part, None)
        if isinstance(frame, pd.DataFrame) and name in frame.columns and pandas_holds_lists(frame[name]):
            return True
    return False


def refuse_unusable_arguments(
    arguments: Mapping[str, Any],
    *,
    tested_names: Optional[Sequence[str]] = None,
    columns: Optional[Sequence[Any]] = None,
    rules: Optional[Mapping[str, Callable[[Any, str], None]]] = None,
    snapshot: Any = None,
    features_read: str = ANY_COLUMN,
    protected: bool = False,
) -> None:
    """Refuse, before anything is recorded, every argument that cannot mean anything: a threshold key
    that names nothing tested, an interval that cannot be tested, a column the dataset lacks, an empty
    list of features, features the scan cannot read as the kind it tests (``features_read``), a measure
    of numbers for text categories (with ``protected``, the protected column's too), a share outside
    [0, 1], a count that is not a positive whole number; and every argument of a ``snapshot`` read back
    without its data. ``rules`` gives the rule of an argument whose name means something else in this
    operation than elsewhere."""
    refuse_snapshot_without_data(snapshot)
    rules = rules or {}
    dataset = getattr(snapshot, "dataset", None)
    if "positive_outcome_label" not in rules:
        refuse_same_outcome_labels(arguments)
    for name, value in arguments.items():
        if name in rules:
            rules[name](value, name)
        elif name in _SNAPSHOTS:
            refuse_unless_snapshot(value, name)
        elif name in _INTERVAL_MAPS and tested_names is not None:
            refuse_unusable_thresholds(value, tested_names, name)
        elif name in _INTERVALS:
            refuse_unusable_interval(value, name)
            refuse_interval_beyond_ranges(value, tested_names, name)
        elif name in _FLAGS or name in _SIDE_FLAGS:
            refuse_unless_flag(value, name, unset_allowed=name in _SIDE_FLAGS)
        elif name in _COLUMN_LISTS:
            if isinstance(value, str):
                raise TypeError(f"{name} must be a list of column names, not the text {value!r}: write [{value!r}].")
            if name in _FEATURE_LISTS:
                refuse_empty_column_list(value, name)
            if columns is not None:
                refuse_unknown_columns(value, columns, name)
            if name == "features" and value is not None and dataset is not None:
                refuse_unreadable_features(list(value), dataset, features_read, name)
            if name == "features" and dataset is not None and features_read in _COMPARING_VALUES:
                refuse_columns_of_lists(dataset, value)
        elif name in _MEASURE_NAMES:
            refuse_measure_of_wrong_kind(value, name, dataset, protected)
        elif name in _SINGLE_COLUMNS and columns is not None:
            refuse_unknown_columns(value, columns, name)
        elif name == "orderings" and columns is not None:
            refuse_unusable_orderings(value, columns, name)
        elif name == "margin_per_field" and columns is not None:
            refuse_unusable_margins(value, columns, name)
        elif name in _SHARES:
            refuse_unless_share(value, name)
        elif name in _COUNTS:
            refuse_unless_count(value, name)
        elif name in _LIMITS:
            refuse_unless_count(value, name, smallest=0)


def dataset_columns(*datasets: Any, protected: bool = False) -> List[Any]:
    """The columns an argument may name: those every given dataset has (features, identifier and date
    columns, the target and the predictions), and with ``protected`` a bias dataset's protected column,
    which the whole-table operations read though it is no feature."""
    present = [dataset for dataset in datasets if dataset is not None]
    if not present:
        return []
    first, *others = (_columns_of(dataset, protected) for dataset in present)
    return list(dict.fromkeys(name for name in first if all(name in other for other in others)))


def _columns_of(dataset: Any, protected: bool) -> List[Any]:
    names = getattr(dataset, "all_feature_names", None) or dataset.feature_names
    extra = [getattr(dataset, "target_name", None), getattr(dataset, "prediction_name", None),
             getattr(dataset, "protected_name", None) if protected else None]
    return [*names, *dataset.feature_names, *(name for name in extra if name is not None)]
