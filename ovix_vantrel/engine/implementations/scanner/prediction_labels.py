"""The labels beside a model's predictions: which data holds the true values of the rows a model predicted.

It records nothing of its own: the label states it finds or makes (a column of the data, the rows a
prediction took) are added to the scan's results. It may not hook model calls nor pair labels after the
scan; those are `model_handlers` and `label_pairs`, which call it."""

from __future__ import annotations

import logging
from typing import Any

from astroid import nodes

from ovix_vantrel.engine.entities.scanner import AbstractDataState, FunctionMapping, ModelState
from ovix_vantrel.engine.implementations.scanner.model_call_sites import (
    _CallSite,
    _DATA_PARAMETERS,
    data_shape,
    _is_data,
    _rows,
)
from ovix_vantrel.engine.implementations.scanner.labels import VALIDATION_LABELS_NAME, is_label_like

logger = logging.getLogger(__name__)


# What an expression written beside the predictions may do to be read again: take a name, one of
# these attributes of data, an attribute or entry an object holds as it is (`iris.target_names`),
# and rows or columns of data by names, constants and slices. Reading it again repeats nothing but
# indexing, which changes nothing.
_READABLE_ATTRIBUTES = frozenset({"iloc", "loc", "values"})


_UNREADABLE = object()


def _matrix_source(site: _CallSite, matrix: Any) -> tuple[tuple[Any, nodes.NodeNG], tuple[Any, nodes.NodeNG] | None
                                                    ] | None:
    """The data (and the labels) a library's own matrix was built of, with the expressions that
    passed them, where the script passed a variable that a statement before the call bound to the
    matrix's constructor given data it can read again (`dtest = xgb.DMatrix(X_test, label=y_test)`);
    None otherwise. The data is the one the matrix holds when it has as many rows."""
    passed = next((site.expressions[name] for name in _DATA_PARAMETERS if name in site.expressions), None)
    if not isinstance(passed, nodes.Name) or site.caller is None:
        return None
    made = [assignment for assignment in passed.root().nodes_of_class(nodes.Assign)
            if (assignment.lineno or 0) < site.line and isinstance(_assigned_value(assignment, passed.name), nodes.Call)
            and _assigned_value(assignment, passed.name).func.as_string().rsplit(".", 1)[-1] == type(matrix).__name__]
    if not made:
        return None
    constructor = _assigned_value(max(made, key=lambda assignment: assignment.lineno), passed.name)
    if not constructor.args:
        return None
    data = _read_plain(constructor.args[0], site)
    rows = getattr(matrix, "num_row", None)
    if not _is_data(data) or not callable(rows) or rows() != len(data):
        return None
    label = next((keyword.value for keyword in constructor.keywords or () if keyword.arg == "label"), None)
    labels = None if label is None else _read_plain(label, site)
    return (data, constructor.args[0]), ((labels, label) if _is_data(labels) else None)


def _read_plain(expression: nodes.NodeNG, site: _CallSite) -> Any:
    """The value of an expression that only names and indexes data (`y_dev.iloc[va]`,
    `test["label"]`), read again in the caller's frame; `_UNREADABLE` for any other expression."""
    if isinstance(expression, nodes.Name):
        frame = site.caller
        if expression.name in frame.f_locals or expression.name in frame.f_globals:
            return site._read(expression.name)
        return _UNREADABLE
    if isinstance(expression, nodes.Const):
        return expression.value
    if isinstance(expression, nodes.Attribute) and expression.attrname in _READABLE_ATTRIBUTES:
        owner = _read_plain(expression.expr, site)
        return getattr(owner, expression.attrname) if _is_data(owner) else _UNREADABLE
    if isinstance(expression, nodes.Attribute):
        return _held_attribute(_read_plain(expression.expr, site), expression.attrname)
    if isinstance(expression, nodes.Call) and isinstance(expression.func, nodes.Attribute) \
            and expression.func.attrname == "to_numpy" and not expression.args and not expression.keywords:
        # The method spelling of `.values`: a frame library's own, which runs none of the script's code.
        owner = _read_plain(expression.func.expr, site)
        if _is_data(owner) and type(owner).__module__.split(".", 1)[0] in ("pandas", "polars", "numpy"):
            return owner.to_numpy()
        return _UNREADABLE
    if isinstance(expression, nodes.Subscript):
        owner = expression.value
        indexer = isinstance(owner, nodes.Attribute) and owner.attrname in ("iloc", "loc")
        container = _read_plain(owner, site)
        key = _read_plain(expression.slice, site)
        if isinstance(container, dict) and isinstance(expression.slice, nodes.Const):
            return dict.get(container, key, _UNREADABLE)  # an entry of a mapping, as a dataset's bunch holds it
        if container is _UNREADABLE or key is _UNREADABLE or not (indexer or _is_data(container)):
            return _UNREADABLE
        return container[key]
    if isinstance(expression, nodes.Slice):
        bounds = [None if bound is None else _read_plain(bound, site)
                  for bound in (expression.lower, expression.upper, expression.step)]
        return _UNREADABLE if _UNREADABLE in bounds else slice(*bounds)
    if isinstance(expression, nodes.Tuple):
        items = [_read_plain(item, site) for item in expression.elts]
        return _UNREADABLE if _UNREADABLE in items else tuple(items)
    return _UNREADABLE


def _held_attribute(owner: Any, name: str) -> Any:
    """What an object holds under `name` where getting it runs no code: an entry of the object's
    own attributes, or of a mapping read by attribute (`iris.target_names` of scikit-learn's
    datasets); `_UNREADABLE` for anything else, a property or a class's attribute among them."""
    if owner is _UNREADABLE:
        return _UNREADABLE
    if isinstance(owner, dict):
        return dict.get(owner, name, _UNREADABLE)
    try:
        held = object.__getattribute__(owner, "__dict__")
    except AttributeError:  # an object of slots or a C type: nothing held by name
        return _UNREADABLE
    return held.get(name, _UNREADABLE) if isinstance(held, dict) else _UNREADABLE


def _labels_beside_predictions(site: _CallSite, model_state: ModelState, data: AbstractDataState,
                               scan_results) -> AbstractDataState | None:
    """The labels a call puts beside the model's predictions as they are made
    (`accuracy_score(y_dev.iloc[va], model.predict(X_dev.iloc[va]))`): the call says which labels go
    with them, even where no variable holds the labels, named after their expression."""
    if site.call is None or site.caller is None:
        return None
    # The predictions may be worked on before they are passed (`m.predict_proba(X)[:, 1]`, `p > 0.5`),
    # by a method of theirs too (`(p > 0.5).astype(int)`).
    passed = site.call
    while isinstance(passed.parent, (nodes.Subscript, nodes.Attribute, nodes.Compare, nodes.BinOp)) or (
            isinstance(passed, nodes.Attribute) and isinstance(passed.parent, nodes.Call)
            and passed.parent.func is passed):
        passed = passed.parent
    outer = passed.parent
    if isinstance(outer, nodes.Keyword):
        passed, outer = outer, outer.parent
    if not isinstance(outer, nodes.Call) or passed is outer.func:
        return None
    rows = _rows(data)
    for argument in [*(outer.args or ()), *(outer.keywords or ())]:
        if argument is passed:
            continue
        expression = argument.value if isinstance(argument, nodes.Keyword) else argument
        try:
            value = _read_plain(expression, site)
        except Exception:  # an index the data refuses: the script's own call would have said so
            continue
        if value is _UNREADABLE or not _is_data(value):
            continue
        state = site.data_state(scan_results, value, expression=expression)
        if state.node is None:
            # Written in the statement that asks the model, as a traced return there makes it: a frame
            # library whose methods run no Python code (polars) makes it by no return at all, and the
            # labels of this call would pass for a guess of another model's.
            state.node = site.call.statement()
        if rows is not None and data_shape(state) == (rows, 1) and \
                is_label_like(state, model_state.training_labels, beside_predictions=True):
            model_state.note_written(state, None, site.name_of(expression, nodes.NodeNG))
            return state
    return None


def _target_name(model_state: ModelState) -> Any:
    """The column the model learnt to predict, when its labels came with a column name."""
    labels = model_state.training_labels
    name = getattr(getattr(labels, "value", None), "name", None) if labels is not None else None
    return name if name is not None and list(labels.features) == [str(name)] else None


def _target_column_of_source(data: AbstractDataState, target: Any, scan_results, line: int, model: Any
                             ) -> AbstractDataState | None:
    """The target column of the frame the data was cut from, as a state of its own named after
    it: the labels of those rows, even where no variable holds them, when the model could have
    predicted them."""
    from ovix_vantrel.engine.utils.data_utils import rows_line_up

    for source in sorted(data.parent, key=lambda state: (state.line_no, str(state.state_id))):
        columns = getattr(source.value, "columns", None)
        if not source.names or columns is None or list(columns).count(target) != 1:
            continue
        if not rows_line_up(source, data) or not _may_be_labels_of(model, source.value[target]):
            continue
        return _column_state(source, target, scan_results, line)
    return None


def _another_column_of_a_source(data: AbstractDataState, target: Any, guess: AbstractDataState) -> bool:
    """Whether a frame the data was cut from, on the same rows, holds both the target column and the
    column the guess is."""
    from ovix_vantrel.engine.utils.data_utils import rows_line_up

    guessed = list(guess.features)
    for source in data.parent:
        columns = getattr(source.value, "columns", None)
        columns = [] if columns is None else [str(column) for column in columns]
        if len(guessed) == 1 and columns.count(str(target)) == 1 and columns.count(str(guessed[0])) == 1 \
                and rows_line_up(source, data):
            return True
    return False


def _column_state(source: AbstractDataState, column: Any, scan_results, line: int) -> AbstractDataState:
    """The state of one column of a named frame, named after the subscript that reads it: it derives
    from that frame alone, not from all that its statement read (the predictions beside it)."""
    return _derived_state(source, source.value[column], f"{_shown_name(source)}[{column!r}]", scan_results, line)


def _shown_name(state: AbstractDataState) -> str:
    return state.state_name or sorted(state.names)[0]


def _derived_state(source: AbstractDataState, value: Any, name: str, scan_results, line: int) -> AbstractDataState:
    """The state of data taken out of a named state (a column, some of its rows), named `name`: it
    derives from that state alone."""
    state = scan_results.get_or_add_state_from_dataframe(value, line)
    if not state.names:
        state.names.add(name)
        state.state_name = next(iter(state.names))
        state.line_no = line
        for parent in state.parent - {source}:
            parent.children.discard(state)
        state.parent = {source}
        state.parent_func_mapping = FunctionMapping(function_name="Assign", function_arguments={source.state_id})
        source.children.add(state)
    return state


def _row_labels(value: Any) -> Any:
    import pandas as pd

    index = getattr(value, "index", None)
    return index if isinstance(index, pd.Index) else None


def _labels_of_the_rows(site: _CallSite, model_state: ModelState, data: AbstractDataState, scan_results
                        ) -> AbstractDataState | None:
    """The labels of the rows the model predicts on, taken by their row labels out of the labels
    the model was trained from (`y` where it was fitted on `y.iloc[train_idx]`): each fold of a
    loop gets the labels of its own rows. None where no such labels hold every one of those rows."""
    rows = _row_labels(data.value)
    trained = model_state.training_labels
    if rows is None or trained is None or not rows.is_unique or model_state.training_dataset is None:
        return None
    shared = _ancestors(data) & ({model_state.training_dataset} | _ancestors(model_state.training_dataset))
    if not any(_rows_taken_from(data, source, rows) for source in shared):
        # Rows of other data (a new frame numbered from 0 as the first rows are) have no labels here.
        return None
    for source in [trained, *sorted(trained.parent, key=lambda state: (state.line_no, str(state.state_id)))]:
        index = _row_labels(source.value)
        if not source.names or index is None or len(source.features) != 1 or not index.is_unique \
                or not rows.isin(index).all() or not is_label_like(source, trained):
            continue
        return _derived_state(source, source.value.loc[rows], _rows_name(site, model_state, data, source),
                              scan_results, site.line)
    return None


def _indexed_base(expression: nodes.NodeNG | None) -> nodes.Name | None:
    """The variable whose rows an expression picks (`X` of `X[idx]`, `X.iloc[idx]`, `X.loc[idx]`)."""
    if not isinstance(expression, nodes.Subscript):
        return None
    base = expression.value
    if isinstance(base, nodes.Attribute) and base.attrname in ("iloc", "loc"):
        base = base.expr
    return base if isinstance(base, nodes.Name) else None


def _written_expression(text: str | None) -> nodes.NodeNG | None:
    from ovix_vantrel.engine.implementations.scanner.ast_parser import parse_syntax

    if text is None:
        return None
    try:
        statement = parse_syntax(text).body[0]
    except Exception:  # a text that is no expression
        return None
    return statement.value if isinstance(statement, nodes.Expr) else None


def _assigned_value(assignment: nodes.Assign, name: str) -> nodes.NodeNG | None:
    """The expression `assignment` binds `name` to, also as one part of a tuple assignment."""
    for target in assignment.targets:
        if isinstance(target, nodes.AssignName) and target.name == name:
            return assignment.value
        if isinstance(target, nodes.Tuple) and isinstance(assignment.value, nodes.Tuple) \
                and len(target.elts) == len(assignment.value.elts):
            for part, value in zip(target.elts, assignment.value.elts):
                if isinstance(part, nodes.AssignName) and part.name == name:
                    return value
    return None


def _rows_picked(expression: nodes.NodeNG | None, site: _CallSite) -> nodes.NodeNG | None:
    """The expression that picked the rows an expression of the call passes: the expression itself
    (`X[test_idx]`), or for a variable the one its last assignment above the call gave it
    (`X_va` of `X_tr, X_va = X[train_idx], X[test_idx]`)."""
    if _indexed_base(expression) is not None or not isinstance(expression, nodes.Name) or site.call is None:
        return expression
    scope, line = site.call.scope(), site.call.lineno or 0
    assignments = [assignment for assignment in scope.nodes_of_class(nodes.Assign)
                   if assignment.scope() is scope and (assignment.lineno or 0) < line
                   and _assigned_value(assignment, expression.name) is not None]
    if not assignments:
        return expression
    return _assigned_value(max(assignments, key=lambda assignment: assignment.lineno), expression.name)


def _labels_at_positions(site: _CallSite, model_state: ModelState, data: AbstractDataState, scan_results
                         ) -> AbstractDataState | None:
    """The labels of the rows a call picks out of the features the model was trained from, by the
    indexer that picked its training rows out of both (`X[train_idx]`, `y[train_idx]`): the same
    rows of those labels (`y[test_idx]` beside `X[test_idx]`). Arrays have no row labels; the
    positions an indexer takes are what pair their rows."""
    trained = model_state.training_labels
    if trained is None or site.caller is None:
        return None
    expression = _rows_picked(next((site.expressions[name] for name in ("X", "x") if name in site.expressions),
                                   None), site)
    base = _indexed_base(expression)
    features_written = _rows_picked(
        _written_expression(model_state.written_name_of(model_state.training_dataset)), site)
    labels_written = _rows_picked(_written_expression(model_state.written_name_of(trained)), site)
    features_base, labels_base = _indexed_base(features_written), _indexed_base(labels_written)
    if base is None or features_base is None or labels_base is None or features_base.name != base.name \
            or features_written.as_string()[len(base.name):] != labels_written.as_string()[len(labels_base.name):]:
        return None
    labels_expression = _written_expression(labels_base.name + expression.as_string()[len(base.name):])
    try:
        value = _read_plain(labels_expression, site) if labels_expression is not None else _UNREADABLE
    except Exception:  # rows the labels do not hold
        return None
    if value is _UNREADABLE or not _is_data(value):
        return None
    guess = _labels_of_new_data(model_state, data, scan_results, site.line)
    if guess is not None and _holds(guess, value):
        return guess  # the labels the store holds under the script's own name
    state = _held_alike(value, trained, scan_results) or site.data_state(scan_results, value,
                                                                          expression=labels_expression)
    if data_shape(state) != (_rows(data), 1) or not is_label_like(state, trained):
        return None
    model_state.note_written(state, None, labels_expression.as_string())
    return state


def _held_alike(value: Any, trained: AbstractDataState, scan_results) -> AbstractDataState | None:
    """The latest one-column state of a variable that holds the same values as `value` (the `y_va`
    the script assigned `y[test_idx]` to), so that the labels go by the script's own name."""
    for state in reversed(scan_results.get_dataframes()):
        if any(name.isidentifier() for name in state.names) and state is not trained and _holds(state, value):
            return state
    return None


def _holds(state: AbstractDataState, value: Any) -> bool:
    """Whether a one-column state holds the values of `value`, in the same order."""
    import numpy as np

    wanted = np.asarray(value)
    if data_shape(state) != (len(wanted), 1):
        return False
    try:
        return bool(np.array_equal(np.asarray(state.value).ravel(), wanted.ravel()))
    except Exception:  # values of no comparable kind
        return False


def _rows_taken_from(data: AbstractDataState, source: AbstractDataState, rows: Any) -> bool:
    """Whether `data` is rows of `source` as they stand there, under the same row labels."""
    import pandas as pd

    value, whole = data.value, source.value
    try:
        if isinstance(value, pd.DataFrame) and isinstance(whole, pd.DataFrame):
            return bool(whole.loc[rows, value.columns].equals(value))
        if isinstance(value, pd.Series) and isinstance(whole, pd.Series):
            return bool(whole.loc[rows].equals(value))
    except (KeyError, ValueError, TypeError):  # rows or columns the source does not hold
        return False
    return False


def _ancestors(state: AbstractDataState, depth: int = 8) -> set[AbstractDataState]:
    """The named states `state` was made from, up to `depth` steps back."""
    found: set[AbstractDataState] = set()
    level = {state}
    for _ in range(depth):
        level = {parent for current in level for parent in current.parent} - found
        if not level:
            break
        found |= level
    return {ancestor for ancestor in found if ancestor.names}


def _rows_name(site: _CallSite, model_state: ModelState, data: AbstractDataState, source: AbstractDataState) -> str:
    """The name of labels taken out of `source` for the rows of `data`: the expression that took
    `data` out of the features the model was trained from, written for `source` (`y.iloc[test_idx]`
    beside `X.iloc[test_idx]`), else a lookup of those rows."""
    label_name = _shown_name(source)
    expression = next((site.expressions[name] for name in ("X", "x") if name in site.expressions), None)
    base = expression
    while isinstance(base, (nodes.Subscript, nodes.Attribute)):
        base = base.value if isinstance(base, nodes.Subscript) else base.expr
    trained = model_state.training_dataset
    features_sources = {name for state in ({trained} | trained.parent if trained is not None else set())
                        for name in state.names}
    if isinstance(base, nodes.Name) and base is not expression and base.name in features_sources:
        return label_name + expression.as_string()[len(base.name):]
    data_name = site.written("X", "x") or data.state_name
    return f"{label_name}.loc[{data_name}.index]" if data_name else f"{label_name}.loc[...]"


def _labels_of_new_data(model_state: ModelState, data: AbstractDataState, scan_results,
                        line: int) -> AbstractDataState | None:
    """The labels of data a model predicts on: a stored column of the target's name on the same
    rows, else the target column of the frame the data was cut from, else the store's guess."""
    guess = scan_results.get_validation_dfstate(model_state)
    if guess is not None and not _may_be_labels_of(model_state.value, guess.value):
        _forget_guess(guess)  # what a vectoriser was given (`test['text']`) is no labels
        guess = None
    target = _target_name(model_state)
    if target is None or (guess is not None and list(guess.features) == [str(target)]):
        return guess
    found = _target_column_of_source(data, target, scan_results, line, model_state.value)
    if found is None:
        if guess is not None and _another_column_of_a_source(data, target, guess):
            # The rows' own target column is there, in a form the model's classes do not take (it learnt
            # a comparison of it): another column of the same rows answers another question.
            _forget_guess(guess)
            return None
        return guess
    if guess is not None and guess is not found:
        _forget_guess(guess)
    return found


def _forget_guess(guess: AbstractDataState) -> None:
    """Data named only for being guessed to be labels loses that name once the guess is set aside:
    it goes back to being the nameless data it was."""
    if guess.names == {VALIDATION_LABELS_NAME}:
        guess.names.clear()


def _may_be_labels_of(model: Any, labels: Any) -> bool:
    """Whether a guessed set of labels could be what a classifier predicts: it shares a value with
    the model's classes. A model trained on a comparison of a column (`train[col] == ">50K"`) shares
    none with that column's text, and measured against it would score 0. Labels that cannot be read
    as values, and models without classes (regressors), are not judged."""
    import numpy as np
    import pandas as pd

    try:
        classes = np.asarray(getattr(model, "classes_"))
        if classes.ndim != 1:
            return True
        known = set(classes.tolist())
        return any(value in known for value in pd.unique(np.asarray(labels).ravel()).tolist())
    except Exception:  # no classes_, or labels that are no plain values (a Spark frame): no verdict
        return True

