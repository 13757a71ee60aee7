"""User functions that library code or a comprehension calls once per row, element or group: what
lives only inside them is no state, under the compiled dispatcher and the reference tracer alike."""

from __future__ import annotations

import pytest
from scan_helpers import named, only, scan, scope

from ovix_vantrel.engine.entities.scanner import ModelState

_FRAME = """\
import numpy as np
import pandas as pd
df = pd.DataFrame({"g": np.arange(60) % 6, "a": np.arange(60, dtype=float), "b": np.arange(60) % 7 * 1.5})
def per_item(item):
    inside = item * 2
    return inside
"""


@pytest.mark.parametrize(
    "call",
    [
        "df.apply(per_item, axis=1)",
        "df.apply(lambda row: per_item(row).sum(), axis=1)",
        "df['a'].apply(per_item)",
        "df['a'].map(lambda value: per_item(value))",
        "df.groupby('g')['a'].transform(per_item)",
        "df.groupby('g')[['a', 'b']].transform(per_item)",
        "df.groupby('g')[['a', 'b']].apply(lambda part: per_item(part).sum())",
        "pd.Series([per_item(row).sum() for _, row in df.iterrows()])",
        "pd.Series({key: per_item(row).sum() for key, row in df.iterrows()})",
        "pd.Series(list(per_item(row).sum() for _, row in df.iterrows()))",
    ],
    ids=["apply-rows", "apply-lambda", "series-apply", "map-lambda", "transform", "frame-transform", "groupby-apply",
         "list-comprehension", "dict-comprehension", "generator-expression"],
)
def test_values_inside_a_callback_are_no_states(scanner, call):
    result = scan(scanner, _FRAME + f"out = {call}\n")
    assert result.scan_errors is None
    names = {name for state in result.values for name in state.names}
    assert names == {"df", "out"}
    assert only(result, "out").parent == {only(result, "df")}


@pytest.mark.parametrize("gathered", [
    "pieces = {key: halved(part) for key, part in df.groupby('g')}\nout = pd.concat(pieces.values())",
    "pieces = [halved(part) for _, part in df.groupby('g')]\nout = pd.concat(pieces)",
], ids=["dict-of-pieces", "list-of-pieces"])
def test_pieces_a_helper_made_per_group_are_gathered_whole_and_cut_from_the_frame(scanner, gathered):
    # What the helper makes of each group is no state, yet the pieces gathered are the frame's
    # rows: each of them, the first group's too, comes from the frame that was grouped.
    helper = "def halved(part):\n    return part.assign(b=part['b'] / 2)\n"
    result = scan(scanner, _FRAME + helper + gathered + "\n")
    assert result.scan_errors is None
    out, frame = only(result, "out"), only(result, "df")
    assert len(out.parent) == 6
    assert all(piece.parent == {frame} for piece in out.parent)


def test_a_function_the_library_calls_once_is_traced(scanner):
    result = scan(scanner, _FRAME + "out = df.pipe(per_item)\n")
    assert result.scan_errors is None
    assert {"item", "inside"} <= {name for state in result.values for name in state.names}


def test_a_model_called_per_row_keeps_no_data_of_the_rows(scanner):
    pytest.importorskip("sklearn")
    result = scan(
        scanner,
        _FRAME
        + "from sklearn.linear_model import LinearRegression\n"
        + "model = LinearRegression().fit(df[['a']], df['b'])\n"
        + "preds = df.apply(lambda row: model.predict(row[['a']].to_frame().T)[0], axis=1)\n",
    )
    assert result.scan_errors is None
    (model,) = [state for state in result.values if isinstance(state, ModelState)]
    stored = set(result.values)
    assert model.validation_dataset == [] and model.validation_labels == []
    assert model.training_dataset in stored
    assert named(result, "row") == [] and only(result, "preds").parent


@pytest.mark.parametrize("calls", [
    "Parallel(n_jobs=1)(delayed(train)(p) for p in (False, True, False))",
    "Parallel(n_jobs=2, prefer='threads')(delayed(train)(p) for p in (False, True, False))",
    "[train(p) for p in (False, True, False)]",
], ids=["joblib", "joblib-threads", "list-comprehension"])
def test_a_function_called_once_per_model_trains_each_model(scanner, calls):
    # The same place calls `train` again and again, yet each call fits a model of its own: no
    # per-row callback, and no model folded into another.
    pytest.importorskip("joblib")
    result = scan(
        scanner,
        _FRAME
        + "from joblib import Parallel, delayed\n"
        + "from sklearn.linear_model import LinearRegression\n"
        + "def train(positive):\n"
        + "    model = LinearRegression(positive=positive)\n"
        + "    model.fit(df[['a']], df['b'])\n"
        + "    return model\n"
        + f"fitted = {calls}\n",
    )
    assert result.scan_errors is None
    trained = {id(state.value): state.training_dataset for state in result.values
               if isinstance(state, ModelState) and state.training_dataset is not None}
    assert len(trained) == 3
    assert all(dataset in set(result.values) and dataset.names == {"df[['a']]"} for dataset in trained.values())
    # Each call's data is its own, recorded in that call, as each iteration of a loop's is.
    assert [scope(dataset) for dataset in trained.values()] == [("main", "train,#")] * 3


@pytest.mark.parametrize(
    ("call", "called_back"),
    [
        ("per_item(df['a'])", False),
        ("df.pipe(per_item)", True),
        ("df['a'].apply(per_item)", True),
        ("[per_item(value) for value in df['a'][:3]]", True),
        ("list(numbered(df['a'][:3]))", False),
        ("Scaled().fit(df)", False),
    ],
    ids=["user-calls-user", "library-once", "library-per-row", "comprehension", "generator", "fit-method"],
)
def test_the_dispatcher_tells_the_call_handler_no_callback_only_where_there_is_none(shared_scanner, monkeypatch,
                                                                                  call, called_back):
    tracer = shared_scanner.tracer_scanner
    monkeypatch.setattr(tracer, "native_dispatch", True)
    seen = []
    handler = tracer.trace_call

    def noting(frame, captured_parameters=None, may_be_called_back=None):
        if frame.f_code.co_name in {"per_item", "numbered", "fit"}:
            seen.append((may_be_called_back, tracer._called_back(frame) is not None))
        return handler(frame, captured_parameters, may_be_called_back)

    monkeypatch.setattr(tracer, "trace_call", noting)
    source = _FRAME + (
        "def numbered(values):\n"
        "    for value in values:\n"
        "        yield per_item(value)\n"
        "class Scaled:\n"
        "    def fit(self, data):\n"
        "        return self\n"
        "    def predict(self, data):\n"
        "        return data\n"
        f"out = {call}\n"
    )
    assert scan(shared_scanner, source).scan_errors is None
    assert seen and all(told is not False or not found for told, found in seen)
    assert any(found for _, found in seen) == called_back
