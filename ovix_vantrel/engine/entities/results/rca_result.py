"""The results of one root-cause analysis: where issues first appear, drawn and told in words.

Keys of ``results`` are (node label, context, test alias): every test run at a node keeps its own
result. Code that only needs the node and the context reads the first two members of a key.
"""

from __future__ import annotations

import contextlib
import os
from contextvars import ContextVar
from typing import Any, Callable, Iterable, Iterator, Optional

import pandas as pd
from pydantic import BaseModel, ConfigDict, Field


def feature_in_result(afeature: str, testresult: Any) -> bool:
    issues = testresult[1]
    if "feature" in issues.columns:
        return bool((issues["feature"] == afeature).any())
    return False


def _set_text(values: Iterable[Any]) -> str:
    items = sorted(set(values), key=lambda value: (str(type(value)), str(value)))
    return "{" + ", ".join(repr(item) for item in items) + "}" if items else "set()"


# The file whose scan an analysis is told for: a statement of another file (a helper module the
# script imported) is named with its file, as the recommendations name it.
_SCANNED_FILE: ContextVar[Optional[str]] = ContextVar("scanned_file", default=None)
# Where a line of the scanned code lies, for code that is no file's lines as they are (a notebook's
# cells joined): the text that names it ("line 3 of cell 5"), or None where it is named by its number.
_LINE_PLACE: ContextVar[Optional[Callable[[int], Optional[str]]]] = ContextVar("line_place", default=None)


@contextlib.contextmanager
def lines_named_from(source_path: Optional[str],
                     line_place: Optional[Callable[[int], Optional[str]]] = None) -> Iterator[None]:
    token, place_token = _SCANNED_FILE.set(source_path), _LINE_PLACE.set(line_place)
    try:
        yield
    finally:
        _SCANNED_FILE.reset(token)
        _LINE_PLACE.reset(place_token)


def _created_on(state: Any) -> str:
    """"line N" of the state's statement, with " of <file>" where another file than the scanned one holds it."""
    from ovix_vantrel.engine.utils.source_files import of_file, other_source_file

    scanned = _SCANNED_FILE.get()
    made_in = getattr(state, "source_file", None)
    if scanned is None and made_in is not None and not made_in.startswith("<"):
        # Told without the scanned file (in the process that scanned it): the helper by its name.
        return f"line {state.line_no} of {os.path.basename(made_in)}"
    other = other_source_file(made_in, scanned)
    place = _LINE_PLACE.get()
    if other is None and place is not None:
        told = place(state.line_no)
        if told is not None:
            return told
    return f"line {state.line_no}{of_file(other, scanned)}"


def _names_text(state: Any) -> str:
    return ", ".join(sorted(state.names))


def _issues_table(result: Any) -> Optional[pd.DataFrame]:
    if result.result is None or not isinstance(result.result[1], pd.DataFrame):
        return None
    return result.result[1]


def _issue_features(result: Any) -> set:
    return set() if result.result is None else result.get_results_features()


def _holds_feature(result: Any, feature: Any) -> bool:
    return _issues_table(result) is not None and feature_in_result(afeature=feature, testresult=result.result)


def _issue_names(result: Any) -> set:
    issues = _issues_table(result)
    if issues is None or "name" not in issues.columns:
        return set()
    return set(issues["name"].unique())


def _present(state: Any) -> bool:
    return state is not None and bool(state)


def changed_against(role: str, changed: Any, against: Any) -> str:
    """The one form a root cause names two data by: the side whose statement changed the values first,
    then the data it was measured against, each with its line and its names."""
    return (f'{role} with variable names "{_names_text(changed)}" changed at {_created_on(changed)} '
            f'({_names_text(changed)}) against {_created_on(against)} ({_names_text(against)}).')


def interpret_context(context: Any, prefix: str = "", as_root_cause: bool = False) -> str:
    """The data of a context, one line each. `as_root_cause`: two data compared are told in the form of
    a root cause, the tested side as the one that changed."""
    model = context.model.state if context.model is not None else None
    base = context.dataset.state if context.dataset is not None else None
    comparison = context.comparison_dataset.state if context.comparison_dataset is not None else None
    lines = []
    if model is not None:
        lines.append(f'{prefix}Model with variable names "{_names_text(model)}" (created on {_created_on(model)})')
        prefix = ""
    if _present(base) and not _present(comparison):
        lines.append(f'{prefix}Dataset with variable names "{_names_text(base)}" (created on {_created_on(base)})')
    elif _present(base) and as_root_cause:
        lines.append(prefix + changed_against("Dataset", base, comparison))
    elif _present(base):
        lines.append(f'{prefix}Dataset with variable names "{_names_text(base)}" (created on {_created_on(base)}) '
                     f'compared with Dataset with variable names "{_names_text(comparison)}" '
                     f'(created on {_created_on(comparison)}).')
    if model is not None:
        # A model's test is of its labels too, which may have been edited after the split.
        lines += [f'{role} labels with variable names "{_names_text(labels.state)}" (created on '
                  f'{_created_on(labels.state)})'
                  for role, labels in (("Base", getattr(context, "dataset_labels", None)),
                                      ("Comparison", getattr(context, "comparison_dataset_labels", None)))
                  if labels is not None and _present(labels.state)]
    return "\n".join(lines)


def _line_of(role: str, state: Any) -> str:
    return f'{role} with variable names "{_names_text(state)}" (created on {_created_on(state)})'


# A model's root cause is told at the member of its context whose statement made what the walk
# found, in this order where several qualify: the data before their labels, which move with them.
_BLAMED_MEMBERS = ("comparison_dataset", "dataset", "comparison_dataset_labels", "dataset_labels")


def _stepped_members(context: Any, other: Any) -> list[str]:
    return [member for member in _BLAMED_MEMBERS if getattr(context, member) is not None
            and getattr(context, member) != getattr(other, member)]


def _blamed_member(context: Any, left_behind: Optional[str] = None) -> Optional[str]:
    """The member of a root cause's context the statement it names made: a side whose transform was
    fitted on other data than the other side's; for a model's test, the member whose step up left
    the issue behind (`left_behind`), or else what the walk stepped to last: the model is not the
    cause where a data step explains the issue."""
    from ovix_vantrel.engine.implementations.rca.fitted_transforms import refitted_side

    if context.dataset is not None and context.comparison_dataset is not None:
        side = refitted_side(context.dataset.state, context.comparison_dataset.state)
        if side is not None:
            return side
    if context.model is None:
        return left_behind if left_behind == "comparison_dataset" else None
    if left_behind is not None or context.child_context is None:
        return left_behind
    return next(iter(_stepped_members(context, context.child_context)), None)


def at_the_making_step(context: Any, left_behind: Optional[str] = None) -> tuple[Any, Optional[str]]:
    """The root cause's context (and the member it blames) with its blamed data told at the earlier
    statement whose work that data's statement only acted on (a `dropna` of the gaps a coercion made, a
    pick of rows by a mask made on a line before): that statement made which rows the data holds, and so
    the drift between them and other data. Where the walk ended at the comparison's own beginning, the
    tested side picked so is the one that changed. The values of records a test of one data flags were
    made where they were written, not by such a step."""
    from ovix_vantrel.engine.entities.rca_config import OvixDataset
    from ovix_vantrel.engine.implementations.rca.acting_steps import earlier_making_step

    if context.comparison_dataset is None and context.model is None:
        return context, left_behind
    member = _blamed_member(context, left_behind) or "dataset"
    maker = None
    if member == "comparison_dataset" and context.dataset is not None and context.comparison_dataset is not None \
            and not context.comparison_dataset.state.parent:
        maker = earlier_making_step(context.dataset.state)
        if maker is not None:
            member = "dataset"
    blamed = getattr(context, member, None)
    if member.endswith("_labels") or blamed is None:
        return context, left_behind
    if maker is None:
        maker = earlier_making_step(blamed.state)
    if maker is None:
        return context, left_behind
    return context.model_copy(update={member: OvixDataset.from_scanned_state(maker, is_base=blamed.base)}), member


def _at_the_writing_step(context: Any, feature: Any, result: Any) -> Any:
    """A record test's root cause told at the statement that wrote the values it flags, where the walk
    ended at a step that only picked those records with their values (a part whose spread makes them
    stand out where the whole it was cut from does not flag them)."""
    from ovix_vantrel.engine.entities.rca_config import OvixDataset
    from ovix_vantrel.engine.implementations.rca.acting_steps import where_flagged_values_were_written

    test = getattr(result, "test", None)
    if test is None or context.model is not None or context.comparison_dataset is not None \
            or context.dataset is None:
        return context
    writer = where_flagged_values_were_written(context.dataset.state, feature, test.name,
                                               dict(getattr(test, "parameters", None) or {}))
    if writer is None:
        return context
    return context.model_copy(update={"dataset": OvixDataset.from_scanned_state(writer, is_base=context.dataset.base)})


def interpret_root_cause(context: Any, left_behind: Optional[str] = None) -> str:
    """A root cause's context told from the member its statement made, the rest after it."""
    member = _blamed_member(context, left_behind)
    if member is None or (member == "dataset" and context.model is None):
        return interpret_context(context, as_root_cause=True)
    labels = member.endswith("_labels")
    base_member, comparison_member = (("dataset_labels", "comparison_dataset_labels") if labels
                                      else ("dataset", "comparison_dataset"))
    other = comparison_member if member == base_member else base_member
    blamed, beside = getattr(context, member), getattr(context, other)
    role = ("Base" if member == base_member else "Comparison") + " labels" if labels else "Dataset"
    if beside is not None and (labels or _present(beside.state)):
        first = changed_against(role, blamed.state, beside.state)
    else:
        first = _line_of(role, blamed.state)
    lines = [first]
    if context.model is not None:
        lines.append("of " + _line_of("Model", context.model.state))
    if labels:
        lines.append(interpret_context(context.model_copy(update={"model": None})))
        # The labels are in the first line already; the data they go with follow.
        lines[-1] = "\n".join(line for line in lines[-1].splitlines() if "labels with variable names" not in line)
    else:
        lines += [line for line in interpret_context(context).splitlines() if "labels with variable names" in line]
    return "\n".join(line for line in lines if line)


def _dataset_order(dataset: Any) -> tuple:
    if dataset is None:
        return (0, "", 0)
    return (1, dataset.name, dataset.state.line_no)


def _measures_of(result: Any, feature: Any) -> set:
    """The measures by which a result flags ``feature``: a drift is told apart by them."""
    issues = _issues_table(result)
    if issues is None or "measure" not in issues.columns or "feature" not in issues.columns:
        return set()
    return {measure for measure in issues.loc[issues["feature"] == feature, "measure"] if measure is not None}


def _rewritten_side(context: Any, parent: Any, feature: Any) -> bool:
    """Whether ``parent`` steps one side of ``context``'s comparison up across a statement that wrote
    other values of ``feature`` into rows it kept (an edit of that side alone): the values the drift
    is measured on below were made there, not above."""
    from ovix_vantrel.engine.implementations.rca.record_identity import rows_held_by_label

    if context.comparison_dataset is None or parent.comparison_dataset is None:
        return False
    stepped = [member for member in ("dataset", "comparison_dataset")
               if getattr(parent, member) != getattr(context, member)]
    if len(stepped) != 1:
        return False
    below, above = getattr(context, stepped[0]), getattr(parent, stepped[0])
    if below is None or above is None:
        return False
    held = rows_held_by_label(below.state, above.state, {feature})
    return held is not None and bool(held[0].all()) and not bool(held[1].all())


def _climb_order(context: Any, writes: Iterable[Any] = ()) -> list[Any]:
    """The parents of a context in the order a root cause is looked for among them, the same on every
    run: first the steps up the tested data itself (its comparison and labels kept), for a column
    changed between two data was changed on the tested side, with the steps that wrote the rows a part
    picked (``writes``: compared with what they were given); then the steps up its comparison and
    its labels. Ties of names go by line, not by the order of a set."""
    def key(parent: Any) -> tuple:
        kept = (parent.comparison_dataset == context.comparison_dataset
                and parent.dataset_labels == context.dataset_labels
                and parent.comparison_dataset_labels == context.comparison_dataset_labels)
        kept = kept or any(parent is wrote for wrote in writes)
        return (not kept, *_dataset_order(parent.dataset), *_dataset_order(parent.comparison_dataset),
                *_dataset_order(parent.dataset_labels), *_dataset_order(parent.comparison_dataset_labels))

    from ovix_vantrel.engine.implementations.rca.record_identity import holds_the_labels

    # A step up to labels that do not hold the tested ones (labels flipped after the split, written
    # over those of the frame they were cut from) leaves the statement that wrote them.
    return sorted((parent for parent in context.parent_contexts
                   if holds_the_labels(context.dataset_labels, parent.dataset_labels)
                   and holds_the_labels(context.comparison_dataset_labels, parent.comparison_dataset_labels)),
                  key=key)


class RCAResults(BaseModel):
    """The RCA Results dataclass."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    results: dict[Any, Any] = Field(default_factory=dict)
    # By key of `results`: the features whose flagged records a step up the lineage shares with the
    # data below it. A key without an entry carries every feature its result flags.
    carried_features: dict[Any, set] = Field(default_factory=dict)
    # The contexts of steps that wrote the rows a part picked apart from the others (see the runner).
    picked_rows_written: list[Any] = Field(default_factory=list)

    def _carried(self, key: Any, result: Any) -> set:
        features = _issue_features(result)
        return features & self.carried_features[key] if key in self.carried_features else features

    def _carries(self, key: Any, result: Any, feature: Any) -> bool:
        return _holds_feature(result, feature) and (key not in self.carried_features
                                                    or feature in self.carried_features[key])

    def _entries(self) -> list[tuple[Any, Any]]:
        """(context, result) of every entry, in results order."""
        return [(key[1], result) for key, result in self.results.items()]

    def _context_keys(self) -> dict[Any, list[Any]]:
        grouped: dict[Any, list[Any]] = {}
        for key in self.results:
            grouped.setdefault(key[1], []).append(key)
        return grouped

    def get_terminal_node_context(self) -> list[tuple[Any, Any, set]]:
        from ovix_vantrel.engine.utils.lineage_utils import source_feature

        keys = self._context_keys()
        terminal = []
        for context, context_keys in keys.items():
            for key in context_keys:
                result = self.results[key]
                if result.number_of_issues() == 0 or self.carried_features.get(key) == set():
                    continue  # no issues, or none of those below it: the records it flags are others
                features = self._carried(key, result)
                if not context.parent_contexts:
                    terminal.append((context, result, features or set(context.base_features)))
                    continue
                parent_results = [self.results[parent_key] for parent in context.parent_contexts
                                  for parent_key in keys[parent] if self.carried_features.get(parent_key) != set()]
                parent_features = set().union(*(self._carried(parent_key, self.results[parent_key])
                                                for parent in context.parent_contexts
                                                for parent_key in keys[parent]))
                if not features:
                    most = max((r.number_of_issues() for r in parent_results), default=0)
                    if most < result.number_of_issues():
                        terminal.append((context, result, set(context.base_features)))
                    continue
                own = {feature for feature in features
                       if not any(source_feature(context.dataset.state, parent.dataset.state, feature)
                                  in parent_features for parent in context.parent_contexts)}
                if own:
                    terminal.append((context, result, own))
        return terminal

    def get_rca_data_lineage_subgraph(self, lineage_format: str = "dot") -> str:
        from ovix_vantrel.engine.utils.lineage_utils import create_lineage_graph_from_nodes

        keys = self._context_keys()

        def explains(context: Any) -> bool:
            # Issues on other records than those below (outliers of its own) are not drawn as causes.
            return any(self.results[key].number_of_issues() > 0 and self.carried_features.get(key, True) != set()
                       for key in keys[context])

        stack = [context for context in keys if context.child_context is None and explains(context)]
        seen: set[int] = set()
        node_set: dict[Any, None] = {}
        while stack:
            context = stack.pop()
            if id(context) in seen:
                continue
            seen.add(id(context))
            if context not in keys or not explains(context):
                continue
            node_set[context.dataset.state] = None
            stack.extend(context.parent_contexts)
        return create_lineage_graph_from_nodes(states_in_lineage=node_set, lineage_format=lineage_format)

    # ----------------------------------------------------------------- report

    def interpret(self) -> str:
        tested = "\n".join("Tested : " + interpret_context(context=context)
                           for context, result in self._entries() if result.result is not None)
        root_causes = [text for text in (self.interpret_features(), self.interpret_base_feature_set()) if text]
        return tested + " \n\n" + "\n".join(root_causes)

    def _left_behind(self, context: Any, qualifies: Any, labels_alone: bool = False) -> Optional[str]:
        """Of a context of two data (a model's, or data alone), the member (its data or its labels) a step
        up which the walk tested without finding the issue: that member's statement made it; for data
        alone, the comparison or None (the tested side). `labels_alone`: only a step of the
        labels alone counts, which ends the climb there: labels edited after the split are data with a
        lineage of their own, and the issue stays up the other members only because they still hold it."""
        if context.comparison_dataset is None or (context.model is None and labels_alone):
            return None
        # A step of one member alone tells it better than a step of several (data with their labels).
        stepped = []
        for parent in context.parent_contexts:
            if self._leaves_behind(parent, qualifies):
                members = _stepped_members(parent, context)
                if labels_alone and (len(members) != 1 or not members[0].endswith("_labels")):
                    continue
                stepped += [(len(members), _BLAMED_MEMBERS.index(member), member) for member in members]
        if context.model is None:
            # Two data compared: the tested side is blamed first, for a column changed between them is
            # most often changed there. Where only a step up the comparison left the issue behind (a part
            # compared with the whole it was cut from, the whole edited after the part was taken), the
            # comparison's statement made the difference.
            alone = {member for count, _, member in stepped if count == 1}
            return "comparison_dataset" if alone == {"comparison_dataset"} else None
        return min(stepped)[2] if stepped else None

    def _leaves_behind(self, parent: Any, qualifies: Any) -> bool:
        """Whether the walk tested ``parent`` and found none of the issue ``qualifies`` tells there."""
        tested = [(key, result) for key, result in self.results.items()
                  if key[1] == parent and result.result is not None]
        return bool(tested) and not any(qualifies(key, result, parent) for key, result in tested)

    def _steps_up(self, context: Any, qualifies: Any) -> list[Any]:
        """The parents the climb may go on to from ``context``, in `_climb_order`. Of a model's test,
        a step of its labels alone is not taken where a step up its data left the issue behind: those
        labels hold the values of the ones below (labels cut by a split with their rows), so they
        still show what the data made, and following them would end at the split."""
        order = _climb_order(context, self.picked_rows_written)
        if context.model is None:
            return order
        data_left_behind = any(self._leaves_behind(parent, qualifies) and any(
            not member.endswith("_labels") for member in _stepped_members(parent, context))
            for parent in context.parent_contexts)
        if not data_left_behind:
            return order
        return [parent for parent in order
                if any(not member.endswith("_labels") for member in _stepped_members(parent, context))]

    def _same_drift(self, context: Any, feature: Any, key: Any, result: Any, followed: Any) -> bool:
        """Whether the result ``key`` of a parent of ``context`` shows the drift of ``feature`` the
        context shows, where the step up rewrote that side's values of it: only where it flags it by
        every measure the context's own run of the test does. An earlier part that passes fewer of
        them shows a drift of its own (a split's, at the edge of sampling noise), not the edit's."""
        if not _rewritten_side(context, key[1], feature):
            return True
        below = set().union(*(_measures_of(own, feature) for own_key, own in self.results.items()
                              if own_key[1] is context and own_key[2] == key[2]))
        return below <= _measures_of(result, followed)

    def _climb(self, start: Any, qualifies: Any) -> Any:
        current, seen = start, {id(start)}
        while True:
            def carries(key: Any, result: Any, _: Any) -> bool:
                return qualifies(key, result)

            left_behind = self._left_behind(current, carries, labels_alone=True)
            if left_behind is not None:
                return current, left_behind
            for parent in self._steps_up(current, carries):
                match = next((key[1] for key, result in self.results.items()
                              if key[1] == parent and qualifies(key, result)), None)
                if match is not None and id(match) not in seen:
                    current = match
                    seen.add(id(match))
                    break
            else:
                return current, self._left_behind(current, carries)

    def _climb_feature(self, start: Any, feature: Any) -> Any:
        """`_climb` for one flagged feature, which each step follows to the parent's feature it
        comes from (an aggregated column to the column it is computed from)."""
        from ovix_vantrel.engine.utils.lineage_utils import source_feature

        current, seen = start, {id(start)}
        while True:
            def carries_feature(key: Any, result: Any, parent: Any) -> bool:
                followed = source_feature(current.dataset.state, parent.dataset.state, feature)
                return self._carries(key, result, followed) and self._same_drift(current, feature, key, result,
                                                                                 followed)

            left_behind = self._left_behind(current, carries_feature, labels_alone=True)
            if left_behind is not None:
                return current, left_behind
            for parent in self._steps_up(current, carries_feature):
                followed = source_feature(current.dataset.state, parent.dataset.state, feature)
                match = next((key[1] for key, result in self.results.items()
                              if key[1] == parent and carries_feature(key, result, parent)), None)
                if match is not None and id(match) not in seen:
                    current, feature = match, followed
                    seen.add(id(match))
                    break
            else:
                return current, self._left_behind(current, carries_feature)

    def _explained_features(self) -> set:
        """The features the explained test flagged: those of the contexts the walk started from.
        A feature that only an ancestor flags is another issue, not a cause of this one."""
        entries = self._entries()
        explained = [result for context, result in entries if context.child_context is None] or \
            [result for _, result in entries[:1]]
        return set().union(*(_issue_features(result) for result in explained))

    def _feature_root_causes(self) -> list[tuple[Any, Any, Any, Optional[str]]]:
        """(feature, the result of the test explained for it, the context of its root cause, the member
        of a model's context whose step left the issue behind) of every feature the explained test
        flagged, in feature order."""
        entries = self._entries()
        found = []
        for feature in sorted(self._explained_features(), key=str):
            start = next(((context, result) for context, result in entries if _holds_feature(result, feature)), None)
            if start is not None:
                final, left_behind = self._climb_feature(start[0], feature)
                final = _at_the_writing_step(final, feature, start[1])
                found.append((feature, start[1], *at_the_making_step(final, left_behind)))
        return found

    def root_cause_states(self) -> dict[Any, Any]:
        """The data state each flagged feature's root cause is at, by feature: the state of the step
        that made the feature or last changed it (an edit in place is a step), whose `line_no` is the
        line the explanation names and whose `node` is that line's statement."""
        states = {}
        for feature, _, final, left_behind in self._feature_root_causes():
            member = _blamed_member(final, left_behind)
            blamed = getattr(final, member) if member is not None else final.dataset
            if blamed is not None:
                states[feature] = blamed.state
        return states

    def interpret_features(self) -> str:
        return "\n".join(f'Root cause of issue {_set_text(_issue_names(result))} for feature "{feature}" is at '
                         f"{interpret_root_cause(final, left_behind)}"
                         for feature, result, final, left_behind in self._feature_root_causes())

    def interpret_base_feature_set(self) -> str:
        entries = self._entries()
        if not entries:
            return ""
        lists: list[list[str]] = []
        for context, _ in entries:
            if context.base_features and context.base_features not in lists:
                lists.append(list(context.base_features))
        lines = []
        for feature_set in (set(features) for features in lists):
            start = next(((context, result) for context, result in entries
                          if set(context.base_features) == feature_set and result.result is not None), None)
            if start is None:
                continue
            issue_set = _issue_names(start[1])

            def qualifies(key: Any, result: Any, s: set = feature_set, names: set = issue_set) -> bool:
                return (result.result is not None and set(key[1].base_features) == s
                        and _issue_names(result) == names and self.carried_features.get(key, True) != set())

            final, left_behind = self._climb(start[0], qualifies)
            final, left_behind = at_the_making_step(final, left_behind)
            lines.append(f"Root cause(s) of issues {_set_text(issue_set)} for feature set {_set_text(feature_set)} "
                         f"found at: {interpret_root_cause(final, left_behind)}")
        return "\n".join(lines)
