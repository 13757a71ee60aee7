from __future__ import annotations

import types

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

from ovix_vantrel.engine.entities.scanner import ClassifierProtocol
from ovix_vantrel.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation


class Plain:
    pass


class WithHook:
    def __getattr__(self, name):
        if name in ("fit", "predict"):
            return lambda *args: None
        raise AttributeError(name)


def _with_instance_methods(fit, predict):
    value = Plain()
    value.fit, value.predict = fit, predict
    return value


def _function_with_attributes():
    def f():
        pass

    f.fit = f.predict = print
    return f


@pytest.mark.parametrize(
    "value",
    [
        pd.DataFrame({"a": [1]}),
        pd.DataFrame({"fit": [1], "predict": [2]}),  # its attribute hook makes it a model
        pd.Series([1.0]),
        np.zeros(2),
        LinearRegression(),
        LinearRegression,
        Plain(),
        _with_instance_methods(print, print),
        _with_instance_methods(print, None),
        WithHook(),
        _function_with_attributes(),
        types.ModuleType("empty"),
        1,
        "text",
        [1],
        None,
    ],
    ids=lambda value: type(value).__name__,
)
def test_type_shortcuts_agree_with_the_instance_tests(value):
    tracer = TracerScannerImplementation()
    for _ in range(2):  # the second answer comes from the per-type verdict
        assert tracer._is_captured_type(value) == isinstance(value, tracer.types_to_capture)
        assert tracer._is_model(value) == isinstance(value, ClassifierProtocol)
