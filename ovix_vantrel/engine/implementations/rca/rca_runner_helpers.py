"""The two decisions of an RCA walk: binding a test to a context, and where to go next."""

from __future__ import annotations

import logging
from typing import Any, Optional

import pandas as pd

from ovix_vantrel.engine.entities.rca_config import (
    LineageTransitionOption,
    OvixDataset,
    OvixTestContext,
    TransitionCondition,
)
from ovix_vantrel.engine.entities.scanner import AbstractDataState
from ovix_vantrel.engine.entities.test_config.entity_test import _describe_state
from ovix_vantrel.engine.implementations.rca.fitted_transforms import (
    above_its_transform,
    refitted_side,
    transforms_above,
)
from ovix_vantrel.engine.utils.data_utils import rows_line_up
from ovix_vantrel.engine.utils.lineage_utils import source_feature

_FOLLOWED_FIELD = (
    (LineageTransitionOption.BASE, "dataset"),
    (LineageTransitionOption.COMPARISON, "comparison_dataset"),
    (LineageTransitionOption.COMPARISON_LABEL, "comparison_dataset_labels"),
    (LineageTransitionOption.BASE_LABEL, "dataset_labels"),
)


logger = logging.getLogger(__name__)

# The labels that go with the rows of each dataset of a context.
_LABELS_OF = {"dataset": "dataset_labels", "comparison_dataset": "comparison_dataset_labels"}

# Scans whose findings are about the labels: on a frame without labels of its own rows they would
# test a stand-in target, so a walk for them goes no further than labels can be found.
SCANS_NEEDING_LABELS = frozenset({
    "scan_accuracy_metrics", "scan_accuracy_metrics_rca",
    "scan_target_drift_metrics", "scan_target_drift_metrics_rca",
    "scan_concept_drift_metrics", "scan_concept_drift_metrics_rca",
})


def _column_dtype(state: Any, column: str) -> Any:
    """The type of a pandas column of a state; None for other data, whose types are not compared."""
    value = state.value
    if isinstance(value, pd.Series):
        return value.dtype
    if isinstance(value, pd.DataFrame) and list(value.columns).count(column) == 1:
        return value[column].dtype
    return None


def _holds_labels(state: Any, labels: OvixDataset) -> bool:
    """Whether ``state`` holds the labels' columns with the labels' own types: a target column of a
    frame the labels were cut from, not an encoded or otherwise changed one of the same name."""
    features = set(state.features)
    return bool(labels.columns) and all(
        column in features and _column_dtype(state, column) == _column_dtype(labels.state, column)
        for column in labels.columns)


def _labels_for(parent: OvixDataset, labels: OvixDataset) -> Optional[OvixDataset]:
    """The labels that belong to the rows of ``parent``, walked up from ``labels``; None when none do.

    A frame that still holds the target column has its own labels, as they were at that step of the
    script. Otherwise the labels fit when their rows are the frame's rows, or else an earlier version
    of them does (the whole target column a split was cut from)."""
    if _holds_labels(parent.state, labels):
        return OvixDataset.from_scanned_state(astate=parent.state, is_base=False, column_filter=labels.columns)
    if rows_line_up(labels.state, parent.state):
        return labels
    ancestors = labels.state._get_ancestors()
    for ancestor in sorted(ancestors, key=lambda state: (ancestors[state], state.line_no, str(state.state_id))):
        if _holds_labels(ancestor, labels) and rows_line_up(ancestor, parent.state):
            return OvixDataset.from_scanned_state(astate=ancestor, is_base=False, column_filter=labels.columns)
    return None


def _pair_with_labels(parent: OvixDataset, child: OvixDataset, labels: OvixDataset,
                      labels_required: bool) -> Optional[tuple[OvixDataset, Optional[OvixDataset]]]:
    """A parent dataset of a side that has labels, with the labels of its rows; None when the walk
    should not step to it."""
    parent_labels = _labels_for(parent, labels)
    if parent_labels is None:
        if labels_required:
            logger.info('Not walking up to "%s": no labels fit its rows (those of "%s" do not, and it holds no '
                        'column %s of the same type)', parent.name, labels.name, labels.columns)
            return None
        # Without labels of its own rows a frame is still worth a test of its features alone.
        return parent, None
    # The target column is the labels now, not a feature beside them.
    columns = [column for column in parent.columns if column not in parent_labels.columns]
    if labels_required:
        # A test of the labels compares the two sides on the features the model was given.
        missing = [column for column in child.columns if column not in columns]
        if missing:
            logger.info('Not walking up to "%s": it does not hold the features %s of "%s"', parent.name, missing,
                        child.name)
            return None
        columns = list(child.columns)
    if not columns:
        logger.info('Not walking up to "%s": it holds the labels "%s" and no feature', parent.name, labels.name)
        return None
    return parent.model_copy(update={"columns": columns}), parent_labels


# How many steps a walk goes up through states that hold a followed column as text, looking for the
# state whose numbers the text was made from.
_TEXT_STEPS = 16


def _as_text(state: Any, column: Any) -> bool:
    dtype = _column_dtype(state, column)
    return dtype is not None and (pd.api.types.is_object_dtype(dtype) or pd.api.types.is_string_dtype(dtype))


def _as_numbers(state: Any, column: Any) -> bool:
    dtype = _column_dtype(state, column)
    return dtype is not None and pd.api.types.is_numeric_dtype(dtype) and not pd.api.types.is_bool_dtype(dtype)


def past_text(state: Any, parent: Any, features: Optional[set]) -> list:
    """The states a walk from ``state`` steps up to in place of ``parent``: ``parent`` itself, or where
    ``parent`` holds as text some of the followed columns ``state`` holds as numbers (formatted with
    separators, written to a file and read back, parsed again), the nearest states above it that hold
    those as numbers once more. Text tells nothing of the numbers it was made from, and the numbers
    before it may carry what the rows below still show; where no state above holds numbers, ``parent``."""
    if not features:
        return [parent]
    parsed = [feature for feature in features if _as_numbers(state, feature) and _as_text(parent, feature)]
    if not parsed:
        return [parent]
    found, seen, layer = [], {id(parent)}, [parent]
    for _ in range(_TEXT_STEPS):
        above = []
        for step in layer:
            for grand in getattr(step, "parent", ()) or ():
                if id(grand) in seen or not isinstance(grand, AbstractDataState):
                    continue
                seen.add(id(grand))
                if not all(grand.feature_present_in_datastate(feature) for feature in parsed):
                    continue
                if all(_as_numbers(grand, feature) for feature in parsed):
                    found.append(grand)
                elif any(_as_text(grand, feature) for feature in parsed):
                    above.append(grand)
        if found or not above:
            break
        layer = above
    return sorted(found, key=lambda found_state: (found_state.line_no, sorted(found_state.names))) or [parent]


def get_valid_parent_datastates(dataset: OvixDataset, feature_filter: Optional[set] = None,
                                required_base_features: Optional[set] = None) -> list[OvixDataset]:
    required = required_base_features or None
    parents = []
    asked = feature_filter
    # One order on every run, so that the walk records its steps alike each time.
    steps = sorted(dataset.state.parent, key=lambda state: (state.line_no, sorted(state.names)))
    steps = list(dict.fromkeys(above for parent in steps for above in past_text(dataset.state, parent, asked)))
    for parent in steps:
        if asked is not None:
            # An aggregated column is followed to the column it is computed from.
            feature_filter = {source_feature(dataset.state, parent, feature) for feature in asked}
        if feature_filter is None:
            accepted = True
        elif required is None:
            accepted = any(parent.feature_present_in_datastate(feature) for feature in feature_filter)
        else:
            accepted = all(feature in parent.features for feature in required)
        if not accepted:
            continue
        column_filter = None
        if feature_filter is not None:
            column_filter = sorted(set(feature_filter) & set(parent.features))
        parents.append(OvixDataset.from_scanned_state(astate=parent, is_base=False, column_filter=column_filter))
    return parents


def _earlier_labels(labels: OvixDataset) -> list[OvixDataset]:
    """The labels as they stood one step earlier (before an edit, a copy): parents that hold the
    labels' columns for the same rows. Labels edited after a split are data with a lineage of their own."""
    columns = labels.columns or list(labels.state.features)
    return [OvixDataset.from_scanned_state(astate=parent, is_base=False, column_filter=labels.columns)
            for parent in labels.state.parent
            if isinstance(parent, AbstractDataState) and all(column in parent.features for column in columns)
            and rows_line_up(parent, labels.state)]


def update_parameter_and_metadata(test_config: Any, akey: str, asubkey: str, parameter_value: Any,
                                  metadata_value: Any) -> None:
    test_config.parameters[akey] = parameter_value
    parameters_metadata = test_config.metadata.setdefault("parameters", {})
    # Re-binding to another state replaces everything said about the old one (its names, line, id),
    # so the entry never describes two states at once.
    parameters_metadata[akey] = {asubkey: metadata_value}


def _context_features(context: OvixTestContext) -> list[str]:
    """The explained test's features that the context's data still holds: a step up the lineage
    that follows the features with issues tests those alone."""
    bound = [dataset for dataset in (context.dataset, context.comparison_dataset)
             if dataset is not None and dataset.columns is not None]
    return [feature for feature in context.base_features
            if all(feature in dataset.columns for dataset in bound)]


def update_config_with_context(test_config: Any, current_context: OvixTestContext) -> Any:
    modified = test_config.model_copy(deep=True)
    if current_context.model is not None:
        modified.parameters["model"] = current_context.model.state.object_id
    if "features" in modified.parameters and current_context.base_features:
        modified.parameters["features"] = _context_features(current_context)
    bindings = [("dataset", current_context.dataset)]
    if current_context.dataset_labels is not None:
        bindings.append(("dataset_label", current_context.dataset_labels))
    if current_context.comparison_dataset is not None:
        bindings.append(("comparison_dataset", current_context.comparison_dataset))
        if current_context.comparison_dataset_labels is not None:
            bindings.append(("comparison_dataset_label", current_context.comparison_dataset_labels))
    for key, dataset in bindings:
        update_parameter_and_metadata(modified, key, "features", dataset.state.object_id, dataset.columns)
        # Describe the newly bound state the way the test recommenders do.
        modified.metadata["parameters"][key] = {**_describe_state(dataset.state), "features": dataset.columns}
    return modified


def get_valid_parent_contexts(*, rcacontext: OvixTestContext, feature_filter: Optional[set] = None,
                              entrypoint: Optional[str] = None,
                              data_lineage_transition_options: LineageTransitionOption = LineageTransitionOption.BASE,
                              maintain_base_comparison_linkage: bool = False,
                              labels_required: bool = False, whole_rows: bool = False) -> list[OvixTestContext]:
    """The contexts one step up the lineage. ``whole_rows``: the test is of whole rows (duplicates),
    which a parent holding some of the columns still holds (a later step added the others)."""
    if entrypoint is None:
        entrypoint = rcacontext.entrypoint
    for option, field in _FOLLOWED_FIELD:
        if data_lineage_transition_options == option:
            dataset_id = field
            break
    else:
        raise NotImplementedError("Unknown data lineage transition specified.")
    dataset_value = getattr(rcacontext, dataset_id)
    if dataset_value is None:
        parents = []
    elif dataset_id in _LABELS_OF.values():
        parents = _earlier_labels(dataset_value)
    else:
        # A model is given all the features it was fitted on. Data alone are followed by the features
        # with issues into every frame a statement read them from: a column held apart and merged back,
        # or a frame a later step added columns to, holds them though not all the test's others.
        parents = get_valid_parent_datastates(
            dataset=dataset_value, feature_filter=feature_filter,
            required_base_features=None if whole_rows or rcacontext.model is None else set(rcacontext.base_features))
    labels_id = _LABELS_OF.get(dataset_id)
    labels = None if labels_id is None else getattr(rcacontext, labels_id)
    crossing = labels_id is not None and rcacontext.comparison_dataset is not None
    if crossing and refitted_side(rcacontext.dataset.state, rcacontext.comparison_dataset.state) is not None:
        # The two sides' transforms were fitted on different data: that refit is what tells them apart.
        return []
    contexts = []
    for parent in parents:
        update = {dataset_id: parent, "entrypoint": entrypoint, "child_context": rcacontext, "parent_contexts": set()}
        if labels is not None:
            paired = _pair_with_labels(parent, dataset_value, labels, labels_required)
            if paired is None:
                continue
            update[dataset_id], update[labels_id] = paired
        context = rcacontext.model_copy(update=update)
        for context in (_in_step_across_transforms(rcacontext, context, dataset_id, labels_required)
                        if crossing else [context]):
            if _compares_with_itself(context):
                continue  # a state tested against itself shows nothing
            contexts.append(context)
    if maintain_base_comparison_linkage and rcacontext.comparison_dataset is not None:
        base_state, comparison_state = rcacontext.dataset.state, rcacontext.comparison_dataset.state
        nodes_in_path = base_state.get_all_states_between(parent_state=comparison_state)
        if data_lineage_transition_options == LineageTransitionOption.BASE:
            return [context for context in contexts
                    if context.dataset.state in nodes_in_path or context.dataset.state == comparison_state]
        if data_lineage_transition_options == LineageTransitionOption.COMPARISON:
            return [context for context in contexts
                    if context.comparison_dataset.state in nodes_in_path
                    or context.comparison_dataset.state == base_state]
    return contexts


def _in_step_across_transforms(child: OvixTestContext, context: OvixTestContext, moved: str,
                                labels_required: bool) -> list[OvixTestContext]:
    """`context`, one side of which stepped up from `child`, with the other side stepped above its own
    transform where the moved side stepped above one: scaled values are compared with scaled ones,
    never with the data a scaler was given. No context where the other side has no such step."""
    other = "comparison_dataset" if moved == "dataset" else "dataset"
    before = transforms_above(child.dataset.state), transforms_above(child.comparison_dataset.state)
    if before[0] != before[1]:
        return [context]
    count = transforms_above(getattr(context, moved).state)
    if count == before[0]:
        return [context]
    held, held_labels = getattr(context, other), getattr(context, _LABELS_OF[other])
    stepped = []
    for parent_state in above_its_transform(held.state, count):
        parent = OvixDataset.from_scanned_state(
            astate=parent_state, is_base=False,
            column_filter=sorted(set(held.columns) & set(parent_state.features)) if held.columns is not None else None)
        update: dict = {other: parent}
        if held_labels is not None:
            paired = _pair_with_labels(parent, held, held_labels, labels_required)
            if paired is None:
                continue
            update[other], update[_LABELS_OF[other]] = paired
        stepped.append(context.model_copy(update=update))
    return stepped


def _compares_with_itself(context: OvixTestContext) -> bool:
    base, comparison = context.dataset, context.comparison_dataset
    return base is not None and comparison is not None and base.state is comparison.state \
        and context.dataset_labels == context.comparison_dataset_labels


def is_valid_transition(*, agraph: Any, anedge: tuple, current_node_has_issues: bool) -> bool:
    condition = agraph.edges[anedge]["condition"]
    if condition == TransitionCondition.either:
        return True
    if condition == TransitionCondition.success:
        return not current_node_has_issues
    if condition == TransitionCondition.failure:
        return current_node_has_issues
    return False


def get_candidate_transitions(rca_graph: Any, node: str, context: OvixTestContext, issue_features: set,
                              node_issues_stack: list[bool],
                              nodes_needing_labels: frozenset = frozenset(),
                              nodes_of_whole_rows: frozenset = frozenset()) -> list[tuple[str, OvixTestContext]]:
    has_issues = any(node_issues_stack)
    candidates = []
    if node not in rca_graph:
        return candidates
    for edge in rca_graph.edges([node]):
        options = rca_graph.edges[edge]
        if options["switch_to_parent_context"]:
            contexts = get_valid_parent_contexts(
                rcacontext=context, feature_filter=issue_features if options["feature_filter"] else None,
                data_lineage_transition_options=options["lineage_transition_option"],
                maintain_base_comparison_linkage=options["maintain_base_comparison_linkage"],
                labels_required=str(edge[1]) in nodes_needing_labels,
                whole_rows=str(edge[1]) in nodes_of_whole_rows)
        else:
            contexts = [context]
        for candidate in contexts:
            if is_valid_transition(agraph=rca_graph, anedge=edge, current_node_has_issues=has_issues):
                candidates.append((str(edge[1]), candidate))
    return candidates
