"""The lineage RCA runner: walks an RCA graph over (node, context) pairs up the scanned lineage."""

from __future__ import annotations

import copy
import logging
import uuid
from typing import Any, Optional

import numpy as np
import pandas as pd
from pandas.api.types import is_numeric_dtype
from scipy import stats

from ovix_vantrel.engine.entities.rca_config import OvixDataset, OvixTestContext, RCAConfig
from ovix_vantrel.engine.entities.scanner import AbstractDataState
from ovix_vantrel.engine.entities.results import EntityTestResult, RCAResults
from ovix_vantrel.engine.entities.test_config import FeatureType
from ovix_vantrel.engine.implementations.rca.rca_runner_helpers import (
    SCANS_NEEDING_LABELS,
    get_candidate_transitions,
    past_text,
    update_config_with_context,
)
from ovix_vantrel.engine.implementations.rca.record_identity import (
    RECORD_SCANS,
    WHOLE_ROW_SCANS,
    follow_records,
    follow_rows,
    picked_rows,
    rows_held_by_label,
)
from ovix_vantrel.engine.implementations.runners.ovix_test_runner import BINDING_KEYS, OvixV1ContextAwareRunner
from ovix_vantrel.engine.implementations.test_recommenders.distribution_difference_recommender import (
    CONTINUOUS_ONLY_TESTS,
    measured_in_both,
)
from ovix_vantrel.engine.test_pool.config_test_pool import ConfigTestPool

TERMINAL_NODE = "T"


class UnknownRCAEntryPointError(Exception):
    def __init__(self, entrypoint: str) -> None:
        super().__init__(f'The entry point "{entrypoint}" provided in the contextis not present in the RCA graph.')


class InvalidRCAContextError(Exception):
    def __init__(self, current_node: str) -> None:
        super().__init__(f"No valid context for node {current_node}.")


class UnknownTestError(Exception):
    def __init__(self, test_name: str) -> None:
        super().__init__(f"Unable to find test '{test_name}'")


def run_test_with_context(test_name: str, test_config: Any, rca_config: RCAConfig, current_context: OvixTestContext,
                          current_node: str, test_runner: Any, logger: logging.Logger,
                          logs_storage: Any) -> tuple[EntityTestResult, bool, set]:
    test_issue_features: set = set()
    modified_test_config = update_config_with_context(test_config=test_config, current_context=current_context)
    node_parameters = rca_config.tests.config[current_node]
    modified_test_config.parameters.update(node_parameters.get(test_name, {}))
    measured = _measured_features(modified_test_config, current_context)
    if measured is not None and not measured:
        # What the test compares is of another kind here (text a later step turned into numbers): the
        # values it flags were made below, by that step.
        logger.info('Nothing test "%s" compares is of one kind in both data at test node "%s"', test_name,
                    current_node)
        return EntityTestResult(run_id=uuid.uuid4(), test_name=modified_test_config.alias,
                                test_params=modified_test_config.parameters, test_started=None,
                                test=modified_test_config), False, set()
    if measured is not None:
        modified_test_config.parameters["features"] = measured
    logger.debug("Test Parameters = %s", modified_test_config.parameters)
    names = current_context.dataset.state.names
    base_features = set(current_context.base_features)
    logger.info('Running test at test node "%s" for features %s for dataset "%s"', current_node, base_features, names)
    test_runner_results = test_runner.run(test_config=modified_test_config, logs_storage=logs_storage)
    logger.debug('\tCompleted test "%s"', test_name)
    if test_runner_results.result is None:
        return test_runner_results, False, set()
    issues = test_runner_results.result[1]
    current_test_has_issues = len(issues) > 0
    if current_test_has_issues:
        test_issue_features = {feature for feature in issues["feature"] if feature is not None}
        logger.info('Found %i issues at test node "%s" for features %s for dataset "%s"', len(issues), current_node,
                    test_issue_features or base_features, names)
        if not test_issue_features:
            test_issue_features = base_features
    else:
        logger.info('Found no issues at test node "%s"', current_node)
    return test_runner_results, current_test_has_issues, test_issue_features


def _measured_features(test: Any, context: OvixTestContext) -> Optional[list]:
    """For a test of two data bound to columns, the columns of its features it can compare in this
    context: for a test of measured numbers, those holding numbers in both data; for any other, those
    of one kind in both (numbers are no comparison for text they were made from, nor text for numbers).
    None for a test of other settings."""
    if context.comparison_dataset is None or FeatureType.NUMERICAL not in test.feature_type:
        return None
    base, comparison = context.dataset.state, context.comparison_dataset.state
    features = test.parameters.get("features")
    if features is None and test.name in FEATURES_CHOSEN_BY:
        # Bound to every column both data hold (a model's data): those still of one kind, where a step
        # between them parsed text into numbers, or the test would compare numbers with text.
        common = _common_features(context)
        kept = [feature for feature in common if _holds_numbers(base, feature) == _holds_numbers(comparison, feature)]
        return None if len(kept) == len(common) else kept
    if not isinstance(features, list) or not features:
        return None
    if test.name in CONTINUOUS_ONLY_TESTS:
        return measured_in_both(base, comparison, features)[0]
    return [feature for feature in features if _holds_numbers(base, feature) == _holds_numbers(comparison, feature)]


# The tests that, bound without `features`, compare every feature both data hold, and take `features`
# to compare fewer.
FEATURES_CHOSEN_BY = frozenset({"scan_drift_metrics", "scan_distribution_change"})


def _common_features(context: OvixTestContext) -> list:
    """The columns of the context's data that both sides hold, its labels' columns left out."""
    labels = {column for member in (context.dataset_labels, context.comparison_dataset_labels)
              if member is not None and member.state is not context.dataset.state
              and member.state is not context.comparison_dataset.state for column in member.columns}
    held = set(context.comparison_dataset.columns)
    return [column for column in context.dataset.columns if column in held and column not in labels]


def _holds_numbers(state: Any, feature: Any) -> Optional[bool]:
    """Whether the state's column `feature` holds numbers; None where that cannot be told cheaply."""
    value = state.value
    if isinstance(value, pd.Series):
        return is_numeric_dtype(value.dtype)
    if isinstance(value, pd.DataFrame):
        return is_numeric_dtype(value[feature].dtype) if list(value.columns).count(feature) == 1 else None
    dtype = getattr(value, "dtype", None)
    return None if dtype is None else is_numeric_dtype(dtype)


def _with_settings_of(template: Any, test: Any) -> Any:
    """The pool's template of a test with the settings of one recommended run of it; the data and
    model stay unbound, for each node binds its own."""
    merged = template.model_copy(deep=True)
    merged.parameters.update({key: copy.deepcopy(value) for key, value in test.parameters.items()
                              if key not in BINDING_KEYS})
    return merged


def _node_parameters(rca_config: RCAConfig, node: str, test_name: str, test_config: Any) -> dict:
    """The settings a test runs with at a node: its own, then the node's for it."""
    return {**test_config.parameters, **rca_config.tests.config[node].get(test_name, {})}


class _FollowedRecords:
    """The records the tested data flags, followed up the lineage by their identity: by (context
    identity, scan, feature), a mask over that context's rows, or None where their identity was lost
    on the way; and the (context identity, feature) pairs that carried a feature at all."""

    def __init__(self) -> None:
        self._masks: dict[tuple, Any] = {}
        self._carrying: set[tuple] = set()

    def records(self, identity: tuple, scan: str, feature: str) -> Any:
        return self._masks.get((identity, scan, feature))

    def carries(self, identity: tuple, feature: str) -> bool:
        return (identity, feature) in self._carrying

    def add(self, identity: tuple, scan: str, feature: str, records: Any) -> bool:
        """Add ``records`` to those followed to a context; whether that added any."""
        self._carrying.add((identity, feature))
        key = (identity, scan, feature)
        if key not in self._masks:
            self._masks[key] = records
            return True
        known = self._masks[key]
        if records is None:
            return False
        if known is None or len(known) != len(records):
            self._masks[key] = records
            return known is None
        merged = known | records
        if bool((merged != known).any()):
            self._masks[key] = merged
            return True
        return False


def _carried_features(features: set, context: OvixTestContext, reached_from: OvixTestContext, tested: tuple,
                      test_config: Any, parameters: dict, followed: _FollowedRecords) -> tuple[set, bool]:
    """The features of ``features`` whose flagged records ``context`` holds as ``reached_from``, the
    context below it, does; and whether the records followed up to ``context`` grew. ``tested``: the
    identity of the tested context, whose own flagged records are followed. A feature the context
    below did not carry is not carried further up: its issue there is on other records."""
    child = reached_from.dataset
    if child is None or context.dataset is None:
        return features, False
    child_identity, identity = _context_identity(reached_from), _context_identity(context)
    carried, grew = set(), False
    for feature in features:
        if child_identity != tested and not followed.carries(child_identity, feature):
            continue
        holds, records = follow_records(child.state, context.dataset.state, feature, test_config.name, parameters,
                                        followed.records(child_identity, test_config.name, feature))
        if not holds:
            continue
        carried.add(feature)
        grew = followed.add(identity, test_config.name, feature, records) or grew
    return carried, grew


def _issues_of(result: EntityTestResult, context: OvixTestContext) -> tuple[bool, set]:
    """Whether a test's result has issues, and their features (the context's own where they name none)."""
    if result.result is None:
        return False, set()
    issues = result.result[1]
    if len(issues) == 0:
        return False, set()
    features = {feature for feature in issues["feature"] if feature is not None}
    return True, features or set(context.base_features)


# Tests whose issues name no feature: they are explained for every column of their data.
_FEATURELESS_SCANS = WHOLE_ROW_SCANS | {"scan_accuracy_metrics", "scan_accuracy_metrics_rca"}


def _nodes_running(rca_config: RCAConfig, test_lookup: dict, scans: frozenset) -> frozenset:
    """The nodes of the graph that run a test of one of ``scans``."""
    return frozenset(node for node, test_names in rca_config.tests.nodes.items()
                     if any(test_lookup[name].name in scans for name in test_names if name in test_lookup))


def _explain_whole_rows(context: OvixTestContext) -> None:
    """A test of whole rows (or of a model's predictions of them) explains every column of its
    data: a step up the lineage is followed where it holds them all, and the root cause is told for
    that set of features."""
    if not context.base_features and context.dataset is not None and context.comparison_dataset is None:
        context.base_features = [str(feature) for feature in context.dataset.state.features]


def _context_identity(context: OvixTestContext) -> tuple:
    # What a test run depends on: the bound data, the model and where the walk enters the graph.
    # Unlike context equality, it ignores the parent contexts, which grow as the walk goes on.
    return (context.dataset, context.dataset_labels, context.comparison_dataset, context.comparison_dataset_labels,
            context.model, context.entrypoint)


def _explained_features_of(context: OvixTestContext, rca_test_results: dict, carried: dict) -> set:
    """The features whose issues the walk explains at ``context``: those its tests flag and carry."""
    features: set = set()
    for key, result in rca_test_results.items():
        if key[1] is context:
            has_issues, flagged = _issues_of(result, context)
            if has_issues:
                features |= carried.get(key, flagged)
    return features


def _past_a_pick_of_rows(rca_graph: Any, node: str, context: OvixTestContext, reached_from: OvixTestContext,
                         results: list, rca_test_results: dict, carried: dict, flagged_here: set,
                         **transitions: Any) -> list:
    """Where a step up the tested data finds no change in some of the features the data below flags
    (``flagged_here``: those it does find), but the data below only picked some of its rows
    and kept their values (a split, a sample, a filter): the steps up from it that hold some of those
    rows as they are. A part can hold more of the rows an earlier step edited than the whole it was
    picked from, by chance: the whole, diluted by rows of other steps, then stays under the bound while
    the rows that make the part's drift were written further up. Where no step up shows the drift, the
    pick itself stays the root cause. Steps that hold none of the part's rows, or hold them with other values,
    are not followed: what they show is not what the part holds. Where none holds all of them as they
    are, the step that wrote the part's rows apart from the others is looked for too. Each found is
    (node, context, whether it is such a step)."""
    child, parent = reached_from.dataset, context.dataset
    if context.model is not None or context.comparison_dataset is None or child is None or parent is None \
            or context.comparison_dataset != reached_from.comparison_dataset \
            or context.dataset_labels != reached_from.dataset_labels \
            or context.comparison_dataset_labels != reached_from.comparison_dataset_labels:
        return []
    # Only a comparison of two data that ran: record tests follow their records already.
    if not results or any(result.result is None or name in RECORD_SCANS for name, result in results):
        return []
    # A feature that shows here is followed up from here; the others were made below.
    features = _explained_features_of(reached_from, rca_test_results, carried) - flagged_here
    if not features:
        return []
    # The features whose values the part kept as the whole holds them: one it wrote was made by it.
    features = {feature for feature in features if picked_rows(child.state, parent.state, feature) is not None}
    if not features:
        return []
    found, every_row = [], False
    for next_node, candidate in get_candidate_transitions(rca_graph=rca_graph, node=node, context=context,
                                                          issue_features=features, node_issues_stack=[True],
                                                          **transitions):
        if next_node == TERMINAL_NODE or candidate.dataset is None \
                or candidate.comparison_dataset != context.comparison_dataset \
                or not any(candidate.dataset.state is state for state in parent.state.parent):
            continue
        held = rows_held_by_label(child.state, candidate.dataset.state, features)
        if held is not None and held[0].any() and bool((held[0] == held[1]).all()):
            found.append((next_node, candidate, False))
            every_row = every_row or bool(held[0].all())
    if every_row:
        return found
    # Pieces that each hold some of the part's rows (a split put back together) cannot show what the
    # part holds as a whole: the step that wrote its rows is looked for across them.
    return found + [(node, written, True)
                    for written in _where_the_picked_rows_were_written(context, child.state, features)]


# How many steps up the whole the rows a part picked are followed, looking for the step that wrote them.
_WRITE_STEPS = 64
# Below this chance of a part picking as many (or as few) of the rows a step wrote as it did, had it
# picked its rows at random from the whole, the pick is taken to follow what the step wrote.
_PICKED_BY_CHANCE = 0.01


def _where_the_picked_rows_were_written(context: OvixTestContext, part: Any, features: set) -> list:
    """Where a part drifts and the whole it picked its rows from does not, and no step up the whole shows
    the drift: the step above the whole that wrote the followed feature into far more (or fewer) of the
    part's rows than a pick of as many rows at random would hold, compared with what it was given. The
    part's drift is then made of what that step wrote: a pick by region keeps the rows an edit of one
    region multiplied. Steps that wrote every row alike (a unit change, a scaler) are followed past, and
    steps whose writes the pick holds in its share by chance (gaps filled here and there) past the rows
    they left as they were. Where the rows cannot be told on the way, or no such step is found,
    nothing: the pick stays the root cause."""
    whole = context.dataset.state
    found = []
    for feature in sorted(features, key=str):
        picked = picked_rows(part, whole, feature)
        written = None if picked is None else _write_of_picked_rows(whole, picked, feature)
        if written is None:
            continue
        state, given = written
        columns = sorted({feature} & set(state.features) & set(given.features), key=str)
        if not columns:
            continue
        found.append(context.model_copy(update={
            "dataset": OvixDataset.from_scanned_state(astate=state, is_base=False, column_filter=columns),
            "comparison_dataset": OvixDataset.from_scanned_state(astate=given, is_base=False, column_filter=columns),
            "child_context": context, "parent_contexts": set()}))
    return found


def _write_of_picked_rows(whole: Any, picked: np.ndarray, feature: str) -> Optional[tuple[Any, Any]]:
    """(The state that wrote the picked rows' ``feature`` apart from a random pick, the state it was given),
    followed up from ``whole`` through the states holding the feature; None where none did. Rows put
    together from several data (pieces concatenated) are followed into the piece holding their label."""
    branches, steps = [(whole, picked)], 0
    while branches and steps < _WRITE_STEPS:
        state, rows = branches.pop(0)
        steps += 1
        if not rows.any():
            continue  # every picked row was written on the way, none apart from the others
        parents = [above for parent in sorted(state.parent, key=lambda step: (step.line_no, sorted(step.names)))
                   if isinstance(parent, AbstractDataState)
                   for above in past_text(state, parent, {feature})
                   if above.feature_present_in_datastate(feature)]
        if len(parents) > 1:
            pieces = _pieces_holding(state, parents, rows)
            if pieces is None:
                return None  # rows whose piece cannot be told by their labels
            branches += pieces
            continue
        if not parents:
            continue
        parent = parents[0]
        followed = follow_rows(state, parent, feature, rows)
        if followed is None:
            return None
        parent_rows, changed, monotone = followed
        if changed.all():
            if not monotone:
                return None  # every row written anew, not mapped alike: the rows' values tell nothing further up
        elif changed.any() and _picked_apart(rows, changed):
            return state, parent
        branches.append((parent, parent_rows))
    return None


def _pieces_holding(state: Any, pieces: list, rows: np.ndarray) -> Optional[list]:
    """(piece, the mask of its rows the picked ``rows`` of ``state`` are) for each piece of ``state`` holding
    some of them, told by label; None where a picked row's label is in no piece or in several, or a
    piece repeats labels."""
    labels = getattr(state.value, "index", None)
    if labels is None:
        return None
    picked_labels, found, held = labels[rows], [], np.zeros(int(rows.sum()), dtype=int)
    for piece in pieces:
        index = getattr(piece.value, "index", None)
        if index is None or not index.is_unique or index.nlevels != labels.nlevels:
            return None
        in_piece = np.asarray(picked_labels.isin(index), dtype=bool)
        held += in_piece
        if in_piece.any():
            found.append((piece, np.asarray(index.isin(picked_labels[in_piece]), dtype=bool)))
    return found if bool((held == 1).all()) else None


def _picked_apart(picked: np.ndarray, written: np.ndarray) -> bool:
    """Whether a pick of rows holds another share of the written rows than a pick of as many rows at
    random would, beyond chance (a hypergeometric test of the count it holds, both ways)."""
    rows, held, written_rows = len(picked), int(picked.sum()), int(written.sum())
    count = int((picked & written).sum())
    if held == 0 or held == rows:
        return False
    above = stats.hypergeom.sf(count - 1, rows, written_rows, held)
    below = stats.hypergeom.cdf(count, rows, written_rows, held)
    return bool(2.0 * min(above, below) < _PICKED_BY_CHANCE)


class OvixLineageRCARunner:
    @classmethod
    def run(cls, rca_config: RCAConfig, test_context: OvixTestContext, code_scanner_result: Any,
            logs_storage: Optional[Any] = None, explained_test: Optional[Any] = None) -> RCAResults:
        """Walk the RCA graph from the test context. With `explained_test`, the nodes that run that
        test run it with its own settings (features, thresholds), bound to each node's data."""
        logger = logging.getLogger(__name__)
        logger.setLevel(logging.INFO)
        test_runner = cls._test_runner(code_scanner_result)
        test_lookup = {template.alias: template.model_copy(deep=True)
                       for template in ConfigTestPool().list_all_configs}
        if explained_test is not None and explained_test.alias in test_lookup:
            test_lookup[explained_test.alias] = _with_settings_of(test_lookup[explained_test.alias], explained_test)
        rca_graph = rca_config.rca_networkx_graph
        nodes_needing_labels = _nodes_running(rca_config, test_lookup, SCANS_NEEDING_LABELS)
        nodes_of_whole_rows = _nodes_running(rca_config, test_lookup, WHOLE_ROW_SCANS)
        entrypoint = test_context.entrypoint if test_context is not None else None
        if entrypoint is None:
            rca_entrypoint = rca_config.rca.default_entrypoint
        elif entrypoint not in rca_config.tests.nodes:
            raise UnknownRCAEntryPointError(entrypoint)
        else:
            rca_entrypoint = entrypoint
        logger.debug("Started running RCA at entry point %s", rca_entrypoint)
        if test_context is not None and rca_entrypoint in _nodes_running(rca_config, test_lookup, _FEATURELESS_SCANS):
            _explain_whole_rows(test_context)

        # Each pair comes with the context it was reached from: a context reached along several routes
        # is followed from each of them, for the records each route brings.
        node_and_context_stack: list[tuple[str, Optional[OvixTestContext], Optional[OvixTestContext]]] = [
            (rca_entrypoint, test_context, None)]
        rca_test_results: dict[tuple[str, OvixTestContext, str], EntityTestResult] = {}
        # One context object per identity, so that a context reached along several routes is one key,
        # one parent link and one set of test runs.
        canonical: dict[tuple, OvixTestContext] = {}
        if test_context is not None:
            canonical[_context_identity(test_context)] = test_context
        visited: set[tuple[str, tuple]] = set()
        # The features in which a step up the lineage flags the same records as the data below it.
        carried: dict[tuple[str, OvixTestContext, str], set] = {}
        # The records the tested data flags, followed up the lineage by their identity.
        followed = _FollowedRecords()
        tested = _context_identity(test_context) if test_context is not None else None
        # Steps found to have written the rows a part picked, compared with what they were given.
        writes: list[OvixTestContext] = []
        while node_and_context_stack:
            current_node, current_context, reached_from = node_and_context_stack.pop()
            if current_context is None:
                raise InvalidRCAContextError(current_node)
            identity = _context_identity(current_context)
            first_visit = (current_node, identity) not in visited
            visited.add((current_node, identity))
            if first_visit:
                logger.debug("Running tests at node %s with context %s", current_node, current_context)
            node_issues_stack: list[bool] = []
            node_issue_features: set = set()
            grew = False
            ran_here: set[str] = set()
            for test_name in rca_config.tests.nodes[current_node]:
                test_config = test_lookup.get(test_name)
                if test_config is None:
                    raise UnknownTestError(test_name)
                key = (current_node, current_context, test_name)
                if test_name in ran_here:
                    continue  # a node listing one test twice runs it once
                ran_here.add(test_name)
                if key in rca_test_results:
                    # Reached again along another route: its result stands; what it carries may grow.
                    test_runner_results = rca_test_results[key]
                    has_issues, features = _issues_of(test_runner_results, current_context)
                else:
                    logger.debug('\tRunning test "%s" with context %s', test_name, current_context)
                    test_runner_results, has_issues, features = run_test_with_context(
                        test_name=test_name, test_config=test_config, rca_config=rca_config,
                        current_context=current_context, current_node=current_node, test_runner=test_runner,
                        logger=logger, logs_storage=logs_storage)
                    rca_test_results[key] = test_runner_results
                if has_issues and reached_from is not None:
                    features, new_records = _carried_features(
                        features, current_context, reached_from, tested, test_config,
                        _node_parameters(rca_config, current_node, test_name, test_config), followed)
                    grew = grew or new_records or not features <= carried.get(key, set())
                    features = carried[key] = carried.get(key, set()) | features
                    # Issues on other records than the child's are not the ones explained: the walk
                    # goes no further up from here for them.
                    has_issues = bool(features)
                node_issue_features.update(features)
                node_issues_stack.append(has_issues)
            if first_visit and reached_from is not None:
                for node, context, wrote in _past_a_pick_of_rows(
                        rca_graph, current_node, current_context, reached_from,
                        [(test_lookup[name].name, rca_test_results[(current_node, current_context, name)])
                         for name in ran_here], rca_test_results, carried, node_issue_features,
                        nodes_needing_labels=nodes_needing_labels, nodes_of_whole_rows=nodes_of_whole_rows):
                    context = canonical.setdefault(_context_identity(context), context)
                    if wrote:
                        writes.append(context)
                    # Explained for the data below: the root cause is looked for up from it.
                    node_and_context_stack.append((node, context, reached_from))
                    reached_from.parent_contexts.add(context)
            if not first_visit and not grew:
                continue  # its transitions were taken already, for all it carries
            candidate_transitions = get_candidate_transitions(
                rca_graph=rca_graph, node=current_node, context=current_context, issue_features=node_issue_features,
                node_issues_stack=node_issues_stack, nodes_needing_labels=nodes_needing_labels,
                nodes_of_whole_rows=nodes_of_whole_rows)
            if any(node_issues_stack):
                logger.debug("Candidate test nodes/contexts indicated by test failure")
            else:
                logger.debug("success = %s", candidate_transitions)
            for node, context in candidate_transitions:
                if node == TERMINAL_NODE:
                    continue
                context = canonical.setdefault(_context_identity(context), context)
                # A move to another node on the same data keeps the context it was reached from.
                node_and_context_stack.append(
                    (node, context, reached_from if context is current_context else current_context))
                if context != current_context:
                    current_context.parent_contexts.add(context)
        return RCAResults(results=rca_test_results, carried_features=carried, picked_rows_written=writes)

    @staticmethod
    def _test_runner(code_scanner_result: Any) -> Any:
        return OvixV1ContextAwareRunner(code_scan_results=code_scanner_result)
