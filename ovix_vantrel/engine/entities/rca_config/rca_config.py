"""RCA configurations (a small graph of test nodes) and the test contexts an analysis walks over."""

from __future__ import annotations

import copy
import warnings
from enum import Enum
from typing import Any, Callable, Optional

from pydantic import BaseModel, Field, InstanceOf, field_validator, model_validator

with warnings.catch_warnings():
    # The message pattern is matched from its start, without regard to case.
    warnings.filterwarnings("ignore", message="networkx backend defined more than once: nx-loopback")
    import networkx as nx

from ovix_vantrel.engine.entities.scanner.base_state_objects import AbstractDataState, ModelState
from ovix_vantrel.engine.utils.semver_pydantic import OvixSemanticVersion

MIN_EDGE_COMPONENTS = 2
TERMINAL_NODE = "T"


class LineageTransitionOption(str, Enum):
    COMPARISON = "COMPARISON"
    BASE = "BASE"
    COMPARISON_LABEL = "COMPARISON_LABEL"
    BASE_LABEL = "BASE_LABEL"


class TransitionCondition(str, Enum):
    success = "success"
    failure = "failure"
    either = "either"


class OvixTests(BaseModel):
    nodes: dict[str, list[str]]
    config: dict[str, dict[str, dict[str, Any]]]
    config_overrides: Optional[dict[str, dict[str, dict[str, str]]]] = None


class OvixRCATransitionOptions(BaseModel):
    condition: TransitionCondition = TransitionCondition.either
    switch_to_parent_context: bool = False
    lineage_transition_option: LineageTransitionOption = LineageTransitionOption.BASE
    maintain_base_comparison_linkage: bool = False
    feature_filter: bool = False


Edge = tuple[str, str, Optional[OvixRCATransitionOptions]]


def process_edge(anedge: Any) -> Edge:
    source, target = anedge[0], anedge[1]
    if len(anedge) == MIN_EDGE_COMPONENTS:
        return source, target, OvixRCATransitionOptions()
    third = anedge[2]
    if isinstance(third, bool):
        condition = TransitionCondition.failure if third else TransitionCondition.success
        return source, target, OvixRCATransitionOptions(condition=condition)
    if third is None or isinstance(third, OvixRCATransitionOptions):
        return source, target, third
    return source, target, OvixRCATransitionOptions.model_validate(third)


def _list_text(items: Any) -> str:
    return repr(list(items))


def _check_edge_lengths(edges: Any) -> None:
    for edge in edges:
        if len(edge) < MIN_EDGE_COMPONENTS:
            raise ValueError(f"Invalid edge {_list_text(edge)}. A valid edge must be a tuple with at least "
                             f"{MIN_EDGE_COMPONENTS} members.")


class OvixRCA(BaseModel):
    graph: list[Edge]
    default_entrypoint: str

    # "before" validators run last-declared first: no-cycles, then edges, then not-empty.
    @field_validator("graph", mode="before")
    @classmethod
    def validate_graph_not_empty(cls, v: Any) -> Any:
        if len(v) == 0:
            raise ValueError("Empty DAG for RCA graph.")
        return v

    @field_validator("graph", mode="before")
    @classmethod
    def validate_graph_edges(cls, v: Any) -> Any:
        _check_edge_lengths(v)
        edges = [process_edge(edge) for edge in v]
        if any(source == TERMINAL_NODE for source, _, _ in edges):
            raise ValueError(f'The terminal node "{TERMINAL_NODE}" canot be used as a non-terminal node.')
        sources = {source for source, _, _ in edges}
        sinks = dict.fromkeys(target for _, target, _ in edges if target not in sources and target != TERMINAL_NODE)
        return edges + [(sink, TERMINAL_NODE, None) for sink in sinks]

    @field_validator("graph", mode="before")
    @classmethod
    def validate_graph_no_cycles(cls, v: Any) -> Any:
        _check_edge_lengths(v)
        digraph = nx.DiGraph()
        digraph.add_edges_from((edge[0], edge[1]) for edge in v)
        for cycle in nx.simple_cycles(digraph):
            if len(cycle) >= 2:
                raise ValueError(f'Found one cycle for the nodes "{_list_text(cycle)}". '
                                 f"The RCA graph cannot contain cycles.")
        return v

    @field_validator("graph", mode="after")
    @classmethod
    def validate_graph_invalid_self_cycles(cls, v: list[Edge]) -> list[Edge]:
        digraph = nx.DiGraph()
        digraph.add_edges_from((source, target, options.model_dump() if options is not None else {})
                               for source, target, options in v)
        for node in digraph.nodes:
            if digraph.has_edge(node, node) and digraph.edges[node, node].get("switch_to_parent_context") is not True:
                raise ValueError(f"Self loops with no context switch {(node, node)!r} are not allowed.")
        return v

    @model_validator(mode="after")
    def check_entry_point_exists(self) -> OvixRCA:
        sources = [source for source, _, _ in self.graph]
        if not sources:
            raise ValueError("Empty DAG for RCA graph.")
        if self.default_entrypoint not in sources:
            raise ValueError(f'Unknown default entry point "{self.default_entrypoint}" for RCA graph.')
        return self


class RCAConfig(BaseModel):
    tests: OvixTests
    rca: OvixRCA

    @model_validator(mode="after")
    def _check_rca_config(self) -> RCAConfig:
        for label, names in self.tests.nodes.items():
            if label == TERMINAL_NODE:
                raise ValueError(f'The label "{TERMINAL_NODE}" is reserved and cannot be used as a test node label.')
            if not names:
                raise ValueError(f'The label "{label}" has no tests associated with it.')
            if any(not name.strip() for name in names):
                raise ValueError(f'Empty string test found for node "{label}"')
        for source, _, _ in self.rca.graph:
            if source not in self.tests.nodes and source != TERMINAL_NODE:
                raise ValueError(f'Unable to find node "{source}" in test nodes.')
        if not self.rca.graph:
            raise ValueError("Empty DAG for RCA graph.")
        return self

    def apply_test_overrides(self, test_parameters: dict[str, Any]) -> None:
        overrides = self.tests.config_overrides
        if overrides is None:
            return
        for node in self.tests.config.keys() & overrides.keys():
            node_config, node_overrides = self.tests.config[node], overrides[node]
            for test in node_config.keys() & node_overrides.keys():
                for parameter, matched in node_overrides[test].items():
                    if matched in test_parameters:
                        node_config[test][parameter] = copy.deepcopy(test_parameters[matched])

    @property
    def rca_networkx_graph(self) -> nx.DiGraph:
        default = OvixRCATransitionOptions().model_dump()
        return nx.DiGraph([(source, target, options.model_dump() if options is not None else dict(default))
                           for source, target, options in self.rca.graph])


class RCARecommenderConfig(BaseModel):
    test_name: str
    test_version: OvixSemanticVersion
    rca_config: RCAConfig


# --------------------------------------------------------------------------- test contexts

class OvixDataset(BaseModel):
    """Class to represent a dataset within an RCA config."""

    name: str
    object_id: Optional[int] = None
    state: InstanceOf[AbstractDataState] = Field(repr=False)
    uri: Optional[str] = None
    base: bool
    config: dict[str, Any] = Field(default_factory=dict)
    columns: list[str] = Field(default_factory=list)

    def __hash__(self) -> int:
        return hash(self.object_id) + hash(self.base)

    @classmethod
    def from_scanned_state(cls, astate: AbstractDataState, is_base: Optional[bool] = None,
                           column_filter: Optional[list[str]] = None) -> OvixDataset:
        features = list(astate.features)
        if column_filter is None:
            columns = features
        else:
            wanted = set(column_filter)
            columns = sorted({feature for feature in features if feature in wanted})
        # Names in their sorted order: a set of names is iterated in another order by every process.
        return cls(name=",".join(sorted(astate.names)), object_id=astate.object_id, state=astate, uri=None,
                   base=bool(is_base) if is_base is not None else False, columns=columns)


class OvixModel(BaseModel):
    """Class to represent a model within an RCA config."""

    name: str
    state: InstanceOf[ModelState] = Field(repr=False)
    object_id: Optional[int] = None
    uri: Optional[str] = None
    trained: bool

    def __hash__(self) -> int:
        if self.object_id is None:
            raise TypeError("unhashable: a model without an object id")
        return self.object_id

    @classmethod
    def from_scanned_state(cls, astate: ModelState) -> OvixModel:
        name = next(iter(astate.names), None) if astate.names else None
        return cls(name=name or "AnonymousModel", state=astate, object_id=astate.object_id, uri=None,
                   trained=False)

    @classmethod
    def get_test_contexts(cls, astate: ModelState) -> list[OvixTestContext]:
        model = cls.from_scanned_state(astate)

        def dataset(state: AbstractDataState) -> OvixDataset:
            return OvixDataset.from_scanned_state(astate=state)

        training, labels = astate.training_dataset, astate.training_labels
        present = _present(training) and _present(labels)
        if astate.validation_dataset and present:
            return [OvixTestContext(dataset=dataset(training), dataset_labels=dataset(labels),
                                    comparison_dataset=dataset(validation),
                                    comparison_dataset_labels=dataset(validation_labels), model=model)
                    for validation, validation_labels in zip(astate.validation_dataset, astate.validation_labels)]
        if not astate.validation_dataset and present:
            return [OvixTestContext(dataset=dataset(training), dataset_labels=dataset(labels), model=model)]
        return []


def _present(state: Any) -> bool:
    return state is not None and bool(state)


DATA_MEMBERS = ("dataset", "dataset_labels", "comparison_dataset", "comparison_dataset_labels", "model")


class OvixTestContext(BaseModel):
    """Class to represent a context within an RCA config.

    The hash covers the data and model only; equality also covers the parent contexts and entry point.
    """

    dataset: OvixDataset
    dataset_labels: Optional[OvixDataset] = None
    comparison_dataset: Optional[OvixDataset] = None
    comparison_dataset_labels: Optional[OvixDataset] = None
    model: Optional[OvixModel] = None
    entrypoint: Optional[str] = None
    parent_contexts: set[OvixTestContext] = Field(default_factory=set)
    child_context: Optional[OvixTestContext] = None
    base_features: list[str] = Field(default_factory=list)

    def __hash__(self) -> int:
        return sum(hash(getattr(self, member)) for member in DATA_MEMBERS)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, OvixTestContext):
            return False
        return all(getattr(self, member) == getattr(other, member)
                   for member in (*DATA_MEMBERS, "parent_contexts", "entrypoint"))

    def __str__(self) -> str:
        return self.describe(lambda dataset: dataset.name)

    def describe(self, name_of: Callable[[OvixDataset], str]) -> str:
        """The context's members by the names `name_of` gives them."""
        def name(dataset: Optional[OvixDataset]) -> str:
            return "None" if dataset is None else name_of(dataset)

        # Labels are shown by their name as the datasets are, never by their record's fields
        # (object ids mean nothing to the user).
        return (f"Base Dataset = {name(self.dataset)}, Base Label Dataset = {name(self.dataset_labels)}"
                f"Comparison Dataset = {name(self.comparison_dataset)}, "
                f"Comparison Label Dataset = {name(self.comparison_dataset_labels)}"
                f"Model = {'None' if self.model is None else self.model.name}")

    @staticmethod
    def from_test(test_config: Any, scan_results: Any) -> OvixTestContext:
        parameters = test_config.parameters
        model_id = parameters.get("model")
        model_state = scan_results.get_model_state_by_object_id(model_id) if model_id else None
        context = OvixTestContext(
            dataset=get_datastate(parameters.get("dataset"), scan_results),
            dataset_labels=get_datastate(parameters.get("dataset_label"), scan_results),
            comparison_dataset=get_datastate(parameters.get("comparison_dataset"), scan_results),
            comparison_dataset_labels=get_datastate(parameters.get("comparison_dataset_label"), scan_results),
            model=OvixModel.from_scanned_state(model_state) if model_state is not None else None)
        base_features: list[str] = []
        # A test that names its features explains them alone, whether or not it needs them named.
        if test_config.requires_dataset_features or parameters.get("features"):
            if "features" in parameters:
                base_features = list(parameters["features"])
            else:
                base_features = list(context.dataset.state.features)
            context.dataset.columns = base_features
            if context.comparison_dataset is not None:
                context.comparison_dataset.columns = base_features
        context.base_features = base_features
        return context


OvixTestContext.model_rebuild()
OvixModel.model_rebuild()


def get_datastate(object_id: Any, scan_results: Any) -> Optional[OvixDataset]:
    if object_id is None:
        return None
    state = scan_results.get_dataframe_state_by_object_id(object_id)
    if state is None:
        return None
    return OvixDataset.from_scanned_state(state)


__all__ = [
    "MIN_EDGE_COMPONENTS", "LineageTransitionOption", "OvixDataset", "OvixModel", "OvixRCA",
    "OvixRCATransitionOptions", "OvixTestContext", "OvixTests", "RCAConfig", "RCARecommenderConfig",
    "TransitionCondition", "get_datastate", "process_edge",
]
