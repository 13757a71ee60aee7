"""Which recorded data can be a model's labels, and which statements ask a model for its
predictions: the verdicts both the scan's store and the model hooks give, kept apart from either so
that neither imports the other. It holds no state and reads only what a state already recorded."""

from __future__ import annotations

import functools
from typing import TYPE_CHECKING, Any, Optional

from ovix_vantrel.engine.entities.scanner import AbstractDataState, State

if TYPE_CHECKING:
    from astroid import nodes

# The methods whose output is the model's own guess for the rows it is given: never labels.
PREDICTION_METHODS = frozenset({"predict", "predict_proba", "predict_log_proba", "decision_function"})

# A model hook may see labels before any variable names them; this name keeps such
# a state through the clean-up pass that drops nameless data.
VALIDATION_LABELS_NAME = "validation_labels"


def _dtype_kind(state: State) -> Optional[str]:
    """The numpy kind of a one-column state's values; None where the value has no one dtype."""
    value = state.value
    dtype = getattr(value, "dtype", None)
    if dtype is None:
        dtypes = getattr(value, "dtypes", None)
        try:
            dtype = dtypes.iloc[0] if dtypes is not None and len(dtypes) == 1 else None
        except Exception:  # a frame library whose dtypes are no pandas series
            dtype = None
    return getattr(dtype, "kind", None)


_KIND_FAMILIES = {"b": "truth", "i": "number", "u": "number", "f": "number", "c": "number",
                  "O": "text", "U": "text", "S": "text"}


def is_model_output(state: State) -> bool:
    """Whether the statement that made the state (or the state it was derived from) calls a
    model's prediction method: the model's own guesses, never its labels."""
    from astroid import nodes

    for made in (state, *state.parent):
        node = made.node
        if node is None:
            continue
        if any(isinstance(call.func, nodes.Attribute) and call.func.attrname in PREDICTION_METHODS
               for call in statement_calls(node)):
            return True
    return False


@functools.lru_cache(maxsize=16)
def _indexer_names(module: Any) -> frozenset[str]:
    """The names a module's code uses inside the brackets of a subscript (`y[test_idx]`,
    `X.iloc[va_idx]`, `oof[va_idx] = ...`): what they hold picks rows, it is no data of its own."""
    from astroid import nodes

    return frozenset(name.name for subscript in module.nodes_of_class(nodes.Subscript)
                     for name in subscript.slice.nodes_of_class(nodes.Name))


def is_indexer(state: State) -> bool:
    """Whether the script uses the state's variable to index other data: an array of positions
    (or a mask) is never labels; the labels are the data indexed by it."""
    node = state.node
    if node is None or not state.names:
        return False
    return not state.names.isdisjoint(_indexer_names(node.root())) and not _repeats_as_classes(state)


def _repeats_as_classes(state: State) -> bool:
    """Whether the state's whole numbers repeat as classes do, each value over two rows or more
    on average: positions that pick rows are each taken once (a bootstrap's draws repeat less than
    that), so such values look up a table of their own (`iris.target_names[y_te]` names the
    classes) and stay what they are."""
    import numpy as np

    if _dtype_kind(state) not in ("i", "u"):
        return False
    try:
        values = np.asarray(state.value).ravel()
    except Exception:  # a frame library that hands out no array: its values are not told apart
        return False
    return values.size >= 2 and 2 * np.unique(values).size <= values.size


def is_label_like(candidate: AbstractDataState, training_labels: Optional[AbstractDataState],
                  beside_predictions: bool = False) -> bool:
    """Whether a one-column state can be the labels of a model trained on `training_labels`: not
    the model's own outputs, not what the script indexes other data with, and not a true/false
    mask unless the model learnt true/false labels (a filter's mask has as many rows as the data
    it filters). `beside_predictions`: the state is what the script passed beside the predictions
    in one call (`accuracy_score(test["y"].values, model.predict(X))`), which is no output of the
    model although its statement asks the model for one."""
    if (not beside_predictions and is_model_output(candidate)) or is_indexer(candidate):
        return False
    kind = _dtype_kind(candidate)
    if training_labels is None:
        return kind != "b"
    # Labels of the kind the model learnt: text classes are not amounts, amounts not classes.
    learnt = _KIND_FAMILIES.get(_dtype_kind(training_labels))
    family = _KIND_FAMILIES.get(kind)
    if kind == "b" or learnt == "truth":
        return family == learnt
    return learnt is None or family is None or family == learnt


def statement_calls(node: nodes.NodeNG) -> list[nodes.Call]:
    """The calls a statement makes itself: of a loop or another compound statement, those of its
    header, not those of the statements in its body."""
    from astroid import nodes

    return [call for call in node.nodes_of_class(nodes.Call) if call.statement() is node]
