"""The two decisions of an RCA walk: binding a test to a context, and where to go next."""

from __future__ import annotations

from typing import Any, Optional

from ovix_vantrel.engine.entities.rca_config import (
    LineageTransitionOption,
    OvixDataset,
    OvixTestContext,
    TransitionCondition,
)
from ovix_vantrel.engine.entities.test_config.entity_test import _describe_state

_FOLLOWED_FIELD = (
    (LineageTransitionOption.BASE, "dataset"),
    (LineageTransitionOption.COMPARISON, "comparison_dataset"),
    (LineageTransitionOption.COMPARISON_LABEL, "comparison_dataset_labels"),
    (LineageTransitionOption.BASE_LABEL, "dataset_labels"),
)


# The labels that go with the rows of each dataset of a context.
_LABELS_OF = {"dataset": "dataset_labels", "comparison_dataset": "comparison_dataset_labels"}


def _rows(dataset: OvixDataset) -> int | None:
    try:
        return len(dataset.state)
    except Exception:  # a lazy frame that cannot count its rows cheaply
        return None


def get_valid_parent_datastates(dataset: OvixDataset, feature_filter: Optional[set] = None,
                                required_base_features: Optional[set] = None) -> list[OvixDataset]:
    required = required_base_features or None
    parents = []
    for parent in dataset.state.parent:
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


def update_parameter_and_metadata(test_config: Any, akey: str, asubkey: str, parameter_value: Any,
                                  metadata_value: Any) -> None:
    test_config.parameters[akey] = parameter_value
    parameters_metadata = test_config.metadata.setdefault("parameters", {})
    # Re-binding to another state replaces everything said about the old one (its names, line, id),
    # so the entry never describes two states at once.
    parameters_metadata[akey] = {asubkey: metadata_value}


def update_config_with_context(test_config: Any, current_context: OvixTestContext) -> Any:
    modified = test_config.model_copy(deep=True)
    if current_context.model is not None:
        modified.parameters["model"] = current_context.model.state.object_id
    if "features" in modified.parameters and current_context.base_features:
        modified.parameters["features"] = current_context.base_features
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
                              maintain_base_comparison_linkage: bool = False) -> list[OvixTestContext]:
    if entrypoint is None:
        entrypoint = rcacontext.entrypoint
    for option, field in _FOLLOWED_FIELD:
        if data_lineage_transition_options == option:
            dataset_id = field
            break
    else:
        raise NotImplementedError("Unknown data lineage transition specified.")
    dataset_value = getattr(rcacontext, dataset_id)
    parents = [] if dataset_value is None else get_valid_parent_datastates(
        dataset=dataset_value, feature_filter=feature_filter, required_base_features=set(rcacontext.base_features))
    labels_id = _LABELS_OF.get(dataset_id)
    contexts = []
    for parent in parents:
        update = {dataset_id: parent, "entrypoint": entrypoint, "child_context": rcacontext, "parent_contexts": set()}
        labels = None if labels_id is None else getattr(rcacontext, labels_id)
        if labels is not None and _rows(labels) != _rows(parent):
            # A model's data walked up to the frame it was cut from: the labels of the cut fit it
            # no longer, and a test of the features alone runs without them.
            update[labels_id] = None
        contexts.append(rcacontext.model_copy(update=update))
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
                              node_issues_stack: list[bool]) -> list[tuple[str, OvixTestContext]]:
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
                maintain_base_comparison_linkage=options["maintain_base_comparison_linkage"])
        else:
            contexts = [context]
        for candidate in contexts:
            if is_valid_transition(agraph=rca_graph, anedge=edge, current_node_has_issues=has_issues):
                candidates.append((str(edge[1]), candidate))
    return candidates
