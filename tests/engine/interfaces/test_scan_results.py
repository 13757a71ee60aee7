from __future__ import annotations

import traceback

import pandas as pd
import pytest

from ovix_vantrel.engine.entities.scanner import DataframeState, ModelState
from ovix_vantrel.engine.interfaces.scanner import AbstractCodeScannerResult
from ovix_vantrel.engine.interfaces.scanner.scan_results import exception_to_json


def _outer():
    _middle()  # frame 2


def _middle():
    _inner()  # frame 3


def _inner():
    _deepest()  # frame 4


def _deepest():
    raise KeyError("missing")  # frame 5


def caught() -> KeyError:
    try:
        _outer()  # frame 1
    except KeyError as error:
        return error
    raise AssertionError("unreachable")


def _frame_line(exc, depth):
    entry = exc.__traceback__
    for _ in range(depth - 1):
        entry = entry.tb_next
    return entry.tb_lineno


@pytest.mark.parametrize(
    ("rejected", "depth"),
    [
        (None, 5),  # no predicate: the innermost frame
        ({"_outer"}, 1),  # the second entry is rejected: the catching frame, though deeper ones pass
        ({"_inner"}, 3),  # accepted, accepted, rejected, accepted: the last accepted one
        (set(), 5),
    ],
)
def test_exception_record_points_at_the_last_user_frame(rejected, depth):
    error = caught()
    predicate = None if rejected is None else (lambda frame: frame.f_code.co_name not in rejected)
    record = exception_to_json(error, predicate)
    assert list(record) == ["type", "message", "filename", "line_number", "traceback"]
    assert record["type"] == "KeyError" and record["message"] == "'missing'"
    assert record["filename"] == __file__ and record["line_number"] == _frame_line(error, depth)


def test_exception_record_keeps_the_whole_traceback_with_blank_lines_between_pieces():
    error = caught()
    record = exception_to_json(error, lambda frame: False)
    pieces = traceback.format_exception(type(error), error, error.__traceback__)
    assert record["traceback"] == "\n".join(pieces)
    assert "\n\n" in record["traceback"] and "_deepest" in record["traceback"]


@pytest.mark.parametrize(("error", "message"), [(ValueError("bad input"), "bad input"), (RuntimeError(), "")])
def test_a_never_raised_exception_has_no_location(error, message):
    assert exception_to_json(error, None) == {
        "type": type(error).__name__, "message": message, "filename": None, "line_number": None, "traceback": None,
    }


class Estimator:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


class StoredResult(AbstractCodeScannerResult):
    """The least concrete result: a list of model states."""

    def __init__(self, models=()):
        self._models = list(models)

    values = property(lambda self: list(self._models))
    scan_errors = property(lambda self: None)

    def get_model_state(self, name, line_number=None):
        return None

    def get_dataframe_state(self, name, line_number=None):
        return None

    def list_dataframes(self):
        return []

    def list_models(self):
        return []

    def get_dataframe_state_by_object_id(self, object_id):
        return None

    def get_model_state_by_object_id(self, object_id):
        return None

    def get_models(self):
        return self._models

    def get_dataframes(self):
        return []

    def create_full_lineage_graph(self, graph_format="dot"):
        return ""


def test_imports_default_is_shared_until_set():
    first, second = StoredResult(), StoredResult()
    assert first.imports == []
    first.imports = "import pandas as pd"
    assert first.imports == "import pandas as pd" and second.imports == []


def test_candidate_lists_are_empty_and_fresh():
    result = StoredResult()
    candidates = result.candidate_test_states
    candidates.append(1)
    assert result.candidate_test_states == [] and result.debug_candidate_test_states == []


def test_an_incomplete_result_cannot_be_built():
    class NoLookups(AbstractCodeScannerResult):
        values = property(lambda self: [])
        scan_errors = property(lambda self: None)

    with pytest.raises(TypeError):
        NoLookups()


def model(lineage_graph, training=None, labels=None, validation=(), validation_labels=()):
    def pick(label):
        return lineage_graph[label] if label else None

    return ModelState(
        line_no=1, value=Estimator(), training_dataset=pick(training), training_labels=pick(labels),
        validation_dataset=[lineage_graph[v] for v in validation],
        validation_labels=[lineage_graph[v] for v in validation_labels],
    )


@pytest.mark.parametrize(
    ("models", "expected"),
    [
        ([], set()),
        ([dict(training="X_train", validation=[])], set()),
        ([dict(training="X_train", validation=["X_test", "X_val"])], {"D"}),  # one ancestor, counted once
        ([dict(training="X_train", labels="y_train", validation=["X_test"])], {"D"}),  # no validation labels
        ([dict(labels="y_train", validation_labels=["y_test"])], {"Y"}),
        ([dict(training="X_train", validation_labels=["y_test"])], set()),  # features never meet labels
        ([dict(training="EMPTY", validation=["X_test"])], set()),  # an empty training state counts as absent
        ([dict(training="X_train", validation=["X_test"]), dict(labels="y_train", validation_labels=["y_test"])], {"D", "Y"}),
    ],
)
def test_training_validation_common_ancestors(models, expected):
    graph = {label: DataframeState(line_no=1, value=pd.DataFrame({"a": [1]}), names={label})
             for label in ("D", "Y", "X_train", "X_test", "X_val", "y_train", "y_test")}
    graph["EMPTY"] = DataframeState(line_no=1, value=pd.DataFrame({"a": []}), names={"EMPTY"})
    for parent, children in {"D": ("X_train", "X_test", "X_val", "EMPTY"), "Y": ("y_train", "y_test")}.items():
        for child in children:
            graph[child].parent.add(graph[parent])
    result = StoredResult([model(graph, **spec) for spec in models]).training_validation_common_ancestors
    assert result == {graph[label] for label in expected}
