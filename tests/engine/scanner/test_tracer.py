from __future__ import annotations

import os
import sys
import threading
import types
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import xxhash
from sklearn.linear_model import LinearRegression
from sklearn.preprocessing import StandardScaler

from ovix_vantrel.engine.entities.scanner import ClassifierProtocol
from ovix_vantrel.engine.implementations.scanner.ast_parser import AstParser
from ovix_vantrel.engine.implementations.scanner.frame_utils import FrameConstants
from ovix_vantrel.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation
from ovix_vantrel.engine.implementations.scanner.transformer_names import names_given_by_transformer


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
        pd.DataFrame({"fit": [1]}),
        pd.DataFrame([[1, 2]], columns=pd.MultiIndex.from_tuples([("fit", "a"), ("predict", "b")])),
        pd.DataFrame([[1]], columns=pd.to_datetime(["2024-01-01"])),
        pd.Series([1.0]),
        pd.Series([1, 2], index=["fit", "predict"]),
        pd.Series([1, 2], index=pd.CategoricalIndex(["fit", "predict"])),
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


def _frame_with_own_model_methods():
    frame = pd.DataFrame({"a": [1]})
    object.__setattr__(frame, "fit", print)
    object.__setattr__(frame, "predict", print)
    return frame


def test_frame_with_own_model_methods_is_a_model():
    tracer = TracerScannerImplementation()
    frame = _frame_with_own_model_methods()
    assert isinstance(frame, ClassifierProtocol)
    assert tracer._is_model(frame) and tracer._is_model(frame)


@pytest.mark.parametrize(
    "value",
    [pd.DataFrame({"price": [1.0, 2.0], "units": [3, 4]}), pd.Series([1.0, 2.0]), pd.Series([1], index=["a"])],
    ids=lambda value: type(value).__name__,
)
def test_model_check_of_a_plain_frame_runs_no_pandas_attribute_hook(value):
    # Every frame a traced call returns is asked whether it is a model; under the trace hooks each
    # Python call pandas makes to answer costs a trace event of its own.
    tracer = TracerScannerImplementation()
    tracer._is_model(value)
    called: list[str] = []

    def profile(frame, event, _arg):
        if event == "call":
            called.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        assert not tracer._is_model(value)
    finally:
        sys.setprofile(None)
    assert "__getattr__" not in called


def _pandas_calls(work) -> list[str]:
    """The Python functions of pandas that `work()` calls."""
    called: list[str] = []

    def profile(frame, event, _arg):
        if event == "call" and f"{os.sep}pandas{os.sep}" in frame.f_code.co_filename:
            called.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        work()
    finally:
        sys.setprofile(None)
    return called


def test_a_series_with_default_row_labels_is_no_model_without_asking_pandas():
    tracer = TracerScannerImplementation()
    series = pd.DataFrame({"price": [1.0, 2.0]})["price"]
    tracer._is_model(series)
    assert _pandas_calls(lambda: tracer._is_model(series)) == []


@pytest.mark.parametrize(
    ("transformer", "expected", "frame_asked"),
    [
        (pd.DataFrame({"price": [1.0, 2.0]}), None, False),  # `frame.assign(...)` names nothing
        (pd.DataFrame({"get_feature_names_out": [1.0, 2.0]}), None, True),  # a column is no method
        (StandardScaler().fit(pd.DataFrame({"price": [1.0, 2.0]})), ["price"], False),
        (None, None, False),
    ],
    ids=["frame", "frame with the method's name as a column", "fitted scaler", "no transformer"],
)
def test_output_names_of_what_a_frame_returns_ask_the_frame_only_where_a_label_may_answer(
        transformer, expected, frame_asked):
    returned = np.zeros((2, 1))
    found: list = []
    called = _pandas_calls(lambda: found.append(names_given_by_transformer(transformer, returned)))
    assert found == [expected] and ("__getattr__" in called) == frame_asked


def _frame_in(directory, monkeypatch):
    """A frame of code compiled as if it lived in a file under `directory`."""
    code = compile("import sys\ncaptured = sys._getframe()", str(directory / "module.py"), "exec")
    namespace: dict = {}
    exec(code, namespace)
    return namespace["captured"]


@pytest.mark.parametrize(
    ("where", "skip_paths", "expected"),
    [
        ("project", {"SITE"}, True),
        ("site", {"SITE"}, False),
        ("site", None, True),  # no skip paths: the filter is off and the memo untouched
    ],
)
def test_user_code_filter_by_path(tmp_path, monkeypatch, user_scripts, where, skip_paths, expected):
    project = user_scripts
    site_dir = tmp_path / "site"
    resolved = None if skip_paths is None else {str(site_dir)}
    memo: dict[str, bool] = {}
    tracer = TracerScannerImplementation(skip_module_paths=resolved, user_code_cache=memo)
    frame = _frame_in(project if where == "project" else site_dir, monkeypatch)
    assert tracer.is_user_code(frame) is expected
    if skip_paths is None:
        assert memo == {}
    else:
        assert memo == {frame.f_code.co_filename: expected}


def test_memo_answers_before_the_path_rules(user_scripts):
    frame = _frame_in(user_scripts, None)
    memo = {frame.f_code.co_filename: False}
    tracer = TracerScannerImplementation(skip_module_paths=set(), user_code_cache=memo)
    assert tracer.is_user_code(frame) is False
    assert tracer.user_code_cache is memo


def test_temporary_and_frozen_files_are_library_code():
    tracer = TracerScannerImplementation(skip_module_paths=set())
    assert tracer.is_user_code(_frame_in(Path("/tmp/anything"), None)) is False
    frozen = types.SimpleNamespace(f_code=types.SimpleNamespace(co_filename="<frozen zipimport>"), f_globals={})
    assert tracer.is_user_code(frozen) is False
    assert tracer.user_code_cache["<frozen zipimport>"] is False


def test_reference_dispatcher_switches_off_line_events_of_library_frames_only(user_scripts):
    tracer = TracerScannerImplementation(skip_module_paths={str(Path(pytest.__file__).parent)})
    tracer.scan("x = 1")  # sets up the per-scan state
    library_frame = _frame_in(Path(pytest.__file__).parent, None)
    assert tracer.tracer(library_frame, "call", None) == tracer.tracer
    assert library_frame.f_trace_lines is False
    user_frame = _frame_in(user_scripts, None)
    tracer.tracer(user_frame, "call", None)
    assert user_frame.f_trace_lines is True
    assert tracer.tracer(user_frame, "exception", None) == tracer.tracer


def test_function_stack_is_cached_per_frame_key():
    tracer = TracerScannerImplementation(skip_module_paths=None)
    tracer.scan("x = 1")

    def not_started():
        yield 1

    bottom = not_started().gi_frame  # no back frame: an empty stack
    assert tracer._create_func_stack(bottom) == ()
    assert tracer._create_func_stack(bottom) is tracer._create_func_stack(bottom)
    here = sys._getframe()
    same_place = [tracer._create_func_stack(here) for _ in range(2)]  # `here` waits at one instruction
    assert same_place[0] is same_place[1]
    assert tracer._create_func_stack(here) == same_place[0]  # moved on: computed again, same scope


def test_one_parser_per_file_even_when_threads_ask_together(tmp_path):
    source = Path(__file__).parent / "scripts" / "parsed_once.py"
    tracer = TracerScannerImplementation(skip_module_paths=None)
    tracer.scan("x = 1")
    parses = []
    real_parse = AstParser.parse_source

    def counting_parse(self, text):
        parses.append(text)
        real_parse(self, text)

    start = threading.Barrier(4)
    found = []

    def ask():
        start.wait()
        found.append(tracer._get_or_create_parser(str(source)))

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(AstParser, "parse_source", counting_parse)
        workers = [threading.Thread(target=ask) for _ in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    assert len(parses) == 1 and all(parser is found[0] for parser in found)
    script = FrameConstants.SCRIPT_MARKER
    assert tracer._get_or_create_parser(script) is tracer.parser_dict[script]



def _frames_of_a_recursion(depth: int, frames: list) -> list:
    """Suspended frames of one code: every level calls from the same instruction; the deepest
    calls from another."""
    frames.append(sys._getframe())
    return _frames_of_a_recursion(depth - 1, frames) if depth else _call_site_hashes(frames)


def _call_site_hashes(frames: list) -> list:
    """Each caller frame's hash made by one tracer that keeps what it has put together, by a
    tracer that keeps nothing yet, and from the frame alone (its place's text hashed with the
    call's three numbers as the seed), for the calls: an address's first, its second, its first
    again, another address's first."""
    tracer = TracerScannerImplementation()
    return [
        (tracer._call_site_hash(frame, callee, use_count),
         TracerScannerImplementation()._call_site_hash(frame, callee, use_count),
         xxhash.xxh64_hexdigest(str((frame.f_code.co_filename, frame.f_code.co_name, frame.f_code.co_firstlineno,
                                     frame.f_lineno, frame.f_lasti, id(frame.f_code))).encode(),
                                seed=hash((id(frame), callee, use_count)) & (1 << 64) - 1))
        for callee, use_count in ((id(tracer), 1), (id(tracer), 2), (id(tracer), 1), (id(frames), 1))
        for frame in frames
    ]


def test_call_site_hashes_put_together_once_per_place_are_those_of_each_frame():
    hashes = _frames_of_a_recursion(4, [])
    assert all(kept == made == alone for kept, made, alone in hashes)
    assert len({made for _, made, _ in hashes}) == 15
