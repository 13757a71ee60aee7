"""Handler dispatch shared by the accuracy, bias and distribution-change families."""

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.metrics.utils import with_handler

from .conftest import Frame, SubFrame


def make(metric_name=None, arg_names=("data", "pred"), enforce_type=None):
    table = {}
    calls = []

    def lookup(name, atype):
        calls.append((name, atype))
        return table.get((name, atype))

    @with_handler(lookup, metric_name=metric_name, arg_names=arg_names, enforce_type=enforce_type)
    def score(*args, **kwargs):
        """Own body."""
        return ("body", args, kwargs)

    return score, table, calls


@pytest.mark.parametrize(
    "args, kwargs, dispatch_type",
    [
        ((), {"data": None, "pred": np.array([1])}, np.ndarray),
        ((pd.Series([1]),), {}, pd.Series),
        ((pd.Series([1]),), {"pred": [1]}, list),
        ((), {"data": Frame(), "pred": np.array([1])}, Frame),
    ],
    ids=["none-data-skipped", "positional", "keyword-beats-positional", "data-first"],
)
def test_dispatch_type(args, kwargs, dispatch_type):
    score, _, calls = make()
    assert score(*args, **kwargs)[0] == "body"
    assert calls == [("score", dispatch_type)]


def test_handler_receives_identical_arguments_and_exact_class_only():
    score, table, calls = make()
    table[("score", Frame)] = lambda *a, **k: ("handler", a, k)
    assert score(Frame([1]), extra=2) == ("handler", (Frame([1]),), {"extra": 2})
    assert score(SubFrame([1]))[0] == "body"


def test_metric_name_overrides_the_function_name_unless_empty():
    assert make(metric_name="named")[0].__name__ == "score"
    for name, looked_up in [("named", "named"), ("", "score")]:
        score, _, calls = make(metric_name=name)
        score([1])
        assert calls[-1][0] == looked_up


def test_no_argument_to_dispatch_on():
    score, _, calls = make()
    with pytest.raises(ValueError) as error:
        score(data=None)
    assert str(error.value) == "None of the specified argument names ('data', 'pred') were found in kwargs."
    assert calls == []
    dataset_score, _, _ = make(arg_names=("dataset",))
    with pytest.raises(ValueError, match=r"\('dataset',\) were found in kwargs\."):
        dataset_score(comparison_dataset=[1])


def test_enforced_type():
    score, table, _ = make(arg_names=("base",), enforce_type=pd.DataFrame)
    with pytest.raises(TypeError) as error:
        score([1])
    assert str(error.value) == f"First positional argument must be of type {pd.DataFrame}."
    with pytest.raises(TypeError) as error:
        score(base=[1])
    assert str(error.value) == f"Argument base must be of type {pd.DataFrame}."

    class MyFrame(pd.DataFrame):
        pass

    assert score(base=MyFrame())[0] == "body"
    table[("score", list)] = lambda *a, **k: "list handler"
    assert score([1]) == "list handler"
