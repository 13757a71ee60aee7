"""The passes that name and join states once a scan has ended: label roles shared by an object's states,
models that share a name told apart, callers' names leading, iterations merged, models' data forgotten.

It records nothing of its own; it changes the states it is given. It may not add states to or remove
them from the store: the store (`scan_results`) does that, and hands these passes its states."""

from __future__ import annotations

from typing import Any, Optional

from ovix_vantrel.engine.entities.scanner import AbstractDataState, DataStateType, ModelState, State


def _place_in_container(model: ModelState) -> Optional[str]:
    """Where a model made inside a container the script assigns sits in it (`models['tree']`,
    `models[1]`): the entry of the model's line that builds an estimator of its class."""
    from astroid import nodes

    node = model.node
    if not isinstance(node, nodes.Assign) or len(node.targets) != 1 or \
            not isinstance(node.targets[0], nodes.AssignName):
        return None
    container = node.value
    if isinstance(container, nodes.Dict):
        entries = [(key.as_string(), value) for key, value in container.items if isinstance(key, nodes.Const)]
    elif isinstance(container, (nodes.List, nodes.Tuple)):
        entries = [(str(position), value) for position, value in enumerate(container.elts)]
    else:
        return None
    made_here = [key for key, value in entries
                 if isinstance(value, nodes.Call) and value.lineno == model.line_no
                 and value.func.as_string().rsplit(".", 1)[-1] == type(model.value).__name__]
    return f"{node.targets[0].name}[{made_here[0]}]" if len(made_here) == 1 else None


def _in_loop(node: Any) -> bool:
    """Whether the statement is a loop or runs inside one."""
    from astroid import nodes

    while node is not None:
        if isinstance(node, (nodes.For, nodes.While, nodes.AsyncFor)):
            return True
        node = node.parent
    return False


def _held_by_loop(model: ModelState) -> bool:
    """Whether the model was made in a loop, or goes by the name of a loop's variable (`for name,
    member in vote.named_estimators_.items()`): a name that holds each of several models in turn."""
    from astroid import nodes

    if _in_loop(model.node):
        return True
    if model.node is None or model.state_name is None:
        return False
    return any(target.name == model.state_name for loop in model.node.root().nodes_of_class((nodes.For, nodes.AsyncFor))
               for target in loop.target.nodes_of_class(nodes.AssignName))


def share_label_roles(states: list[AbstractDataState]) -> None:
    """Give every state of an object that is some model's labels the labels' role. The states
    of one array in several scopes (`y_train` and the `y` a hand-written `fit` receives) name
    its columns by their role, and a test finds the object's first state: one role keeps the
    columns a recommendation names those the test finds."""
    labels = {state.object_id for state in states if state.datastate_type == DataStateType.LABELS}
    for state in states:
        if state.object_id in labels:
            state.datastate_type = DataStateType.LABELS


def distinguish_models_sharing_a_name(models: list[ModelState]) -> None:
    """Models of different kinds that go by one name (`for model in [LogisticRegression(),
    DecisionTreeClassifier()]`) are told apart by their estimator's class. Models of one kind
    made again and again (one per fold) have nothing of their own to tell them by."""
    # A name rebound by hand (`model = ...` twice) is told apart by the names the script gave
    # each model; a loop variable has nothing else. A model the loop takes from a container
    # (`for name, m in models.items()`) also has the states of where it was made.
    looped = {model.object_id for model in models if _held_by_loop(model)}
    groups: dict[str, list[ModelState]] = {}
    for model in models:
        if model.state_name is not None and model.object_id in looped:
            groups.setdefault(model.state_name, []).append(model)
    for named in groups.values():
        if len({type(model.value) for model in named}) < 2:
            continue
        for model in named:
            places = (_place_in_container(other) for other in models if other.object_id == model.object_id)
            model.distinguish(next((place for place in places if place), type(model.value).__name__))
    _number_the_fits_sharing_a_name(models)


def _number_the_fits_sharing_a_name(models: list[ModelState]) -> None:
    """Fits that still go by one name (one estimator fitted fold after fold or after new
    settings, a new model of one kind per fold) are told apart by their order: `model (fit 2)`.
    A copy kept of a fit the script scored is an object of its own; the states of one object
    in several scopes are one fit, the one it holds last."""
    groups: dict[str, dict[int, list[ModelState]]] = {}
    for model in models:
        if model.state_name is not None:
            groups.setdefault(model.state_name, {}).setdefault(model.object_id, []).append(model)
    for fits in groups.values():
        held = [state for same_object in fits.values() for state in same_object]
        # A name rebound by hand to other models is told apart by the other names the script
        # gave them; a loop variable and an estimator fitted again have nothing else.
        if len(fits) < 2 or not any(state.earlier_fit or _held_by_loop(state) for state in held):
            continue
        order = sorted(fits.values(), key=lambda states: max(state.fitted_at for state in states))
        for number, states in enumerate(order, start=1):
            for model in states:
                model.distinguish(f"fit {number}")


def lead_with_callers_names(states: list[AbstractDataState]) -> None:
    """A value a function hands back is named inside it by its `return` expression
    (`train_test_split(X[cols], y)` of a helper); the name the caller bound it to (`X_test` of
    `X_train, X_test, y_train, y_test = split(wine)`) is what the script's own code calls it,
    and leads: the nearest caller's, for a value handed up through several functions."""
    from astroid import nodes

    bound_by_caller: dict[int, list[AbstractDataState]] = {}
    for state in states:
        if state.state_name and not isinstance(state.node, nodes.Return):
            bound_by_caller.setdefault(state.object_id, []).append(state)
    for state in states:
        if not isinstance(state.node, nodes.Return):
            continue
        depth = len(state.func_stack)
        callers = [caller for caller in bound_by_caller.get(state.object_id, ())
                   if len(caller.func_stack) < depth and state.func_stack[:len(caller.func_stack)] == caller.func_stack]
        if callers:
            # Shown by it; the variables that hold the value stay those of its own scope.
            state.state_name = max(callers, key=lambda caller: len(caller.func_stack)).state_name


def forget_model_data(model: ModelState, gone: set[State]) -> None:
    if model.training_dataset in gone:
        model.training_dataset = None
    if model.training_labels in gone:
        model.training_labels = None
    pairs = list(zip(model.validation_dataset, model.validation_labels))
    unpaired = model.validation_dataset[len(pairs):]
    kept = [(features, labels) for features, labels in pairs if features not in gone and labels not in gone]
    model.validation_dataset = [features for features, _ in kept] + [f for f in unpaired if f not in gone]
    model.validation_labels = [labels for _, labels in kept]


# The most bytes the rows of a loop variable's iterations take when they are put together in one state.
STACKED_ITERATIONS_BUDGET = 2**28


def stacked_iterations(iterations: list[State]) -> Any:
    """The rows of every iteration of a loop variable put together, in iteration order, where the
    iterations are pieces of one table (`for _, piece in frame.groupby(key)`, chunks of a file):
    pandas data of the same columns whose row labels no two pieces share. None otherwise (rows of a
    frame, columns, models, other data), and where the pieces together pass the budget."""
    import pandas as pd

    values = [state.value for state in iterations]
    first = values[0]
    if isinstance(first, pd.DataFrame):
        if not all(isinstance(value, pd.DataFrame) and value.columns.equals(first.columns) for value in values):
            return None
    elif isinstance(first, pd.Series):
        if not all(isinstance(value, pd.Series) and value.name == first.name for value in values):
            return None
    else:
        return None
    if any(value is first for value in values[1:]):
        return None  # one object bound again and again: its rows are those of the first
    if sum(int(value.memory_usage(index=True, deep=False).sum()) for value in values) > STACKED_ITERATIONS_BUDGET:
        return None
    stacked = pd.concat(values)
    return stacked if stacked.index.is_unique else None


def give_value(states: list[State], value: Any) -> None:
    """Every state of ``states`` holds ``value`` from now on. Sets hash a state by its object: each
    set that holds one of them is filled again; the caller re-keys them in the store."""
    holders = {id(links): links for state in states
               for links in (state.parent, state.children,
                             *(parent.children for parent in state.parent),
                             *(child.parent for child in state.children))}
    held = {key: list(links) for key, links in holders.items()}
    for links in holders.values():
        links.clear()
    for state in states:
        state.value = value
    for key, links in holders.items():
        links.update(held[key])


def repoint_parents(kept: State, dropped: set[State], states: Any) -> None:
    """Every state of ``states`` with a parent in ``dropped`` has ``kept`` in its place. A child
    linked past a nameless step holds an iteration among its parents without being among that
    iteration's children, so every parent link is looked at, not the dropped states' children."""
    for state in states:
        if state is not kept and not state.parent.isdisjoint(dropped):
            state.parent.difference_update(dropped)
            state.parent.add(kept)
            kept.children.add(state)


def merge_iteration(kept: State, dropped: State) -> None:
    """Re-point every lineage link of ``dropped`` to ``kept``, on both sides."""
    kept.names.update(dropped.names)
    for parent in list(dropped.parent):
        parent.children.discard(dropped)
        if parent != kept:
            parent.children.add(kept)
            kept.parent.add(parent)
    for child in list(dropped.children):
        child.parent.discard(dropped)
        if child != kept:
            child.parent.add(kept)
            kept.children.add(child)
    dropped.parent.clear()
    dropped.children.clear()
