"""Steps the model and drift scans share: the whole-dataset segment, selection by name, the inputs of a
metric of the whole population,
the refusal of a threshold that cannot fire, the test of a value against its interval,
predictions from a snapshot's model, and the issue-list limit."""

from __future__ import annotations

import dataclasses
import difflib
import math
import uuid
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Set, Tuple

from ovix_vantrel.core.calculation_handlers import get_calculation_handler
from ovix_vantrel.core.issues.issues import IssueAggregate, Segment, SegmentBuilder
from ovix_vantrel.core.models.model import fit_unfitted
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult

BOTH_THRESHOLDS_IGNORED = "Both the upper and lower threshold cannot be ignored."


def refuse_both_ignored(ignore_lower_threshold: Any, ignore_upper_threshold: Any) -> None:
    """A threshold with both bounds ignored can find nothing: refuse it before the scan starts."""
    if ignore_lower_threshold is True and ignore_upper_threshold is True:
        raise ValueError(BOTH_THRESHOLDS_IGNORED)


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
        return threshold_lookup[name]
    return default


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
        raise ValueError(f"No appplicable {kind} measures available. {_unselected(members, names or [], kind)}")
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


def with_nearest(name: Any, known: Sequence[str]) -> str:
    """The name quoted, with the nearest known name when one is close (a misspelling)."""
    nearest = difflib.get_close_matches(str(name), list(known), n=1)
    return f"{name!r} (did you mean {nearest[0]!r}?)" if nearest else repr(name)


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
    model = snapshot.model
    if not model.isfitted:
        fit_unfitted(model, snapshot.dataset.features_training, snapshot.dataset.target_training)
    return None, model.predict(data)
