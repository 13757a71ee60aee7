from __future__ import annotations

import dis
import gc
import sys
import textwrap
import threading
from pathlib import Path

import pytest
from astroid.exceptions import AstroidSyntaxError
from scan_helpers import named, only, scan, scope, snapshot

import ovix_vantrel
from ovix_vantrel.engine.entities.scanner import DataStateType, ModelState, UnstructuredState
from ovix_vantrel.engine.entities.scanner.datastate_objects import NumpyArrayState
from ovix_vantrel.engine.implementations.scanner.frame_utils import FrameConstants


def test_script_error_is_recorded_at_its_line_and_hooks_are_removed(scanner):
    sys.settrace(lambda *args: None)  # a hook from before the scan is not restored
    result = scan(
        scanner,
        """\
        import pandas as pd
        df = pd.DataFrame({"a": [1, 2]})
        raise ValueError("bad value")
        """,
    )
    assert sys.gettrace() is None and threading.gettrace() is None
    errors = result.scan_errors
    assert (errors["type"], errors["message"], errors["filename"], errors["line_number"]) == (
        "ValueError",
        "bad value",
        FrameConstants.SCRIPT_MARKER,
        3,
    )
    assert only(result, "df").line_no == 2


def test_library_error_points_at_the_calling_line(scanner):
    result = scan(scanner, "import pandas as pd\n\nx = 1\n\npd.DataFrame({'a': [1]}).loc['missing']\n")
    assert result.scan_errors["type"] == "KeyError"
    assert (result.scan_errors["filename"], result.scan_errors["line_number"]) == (FrameConstants.SCRIPT_MARKER, 5)


def test_unparsable_text_raises_before_any_hook(scanner):
    with pytest.raises(AstroidSyntaxError):
        scan(scanner, "x = (\n")
    with pytest.raises(AstroidSyntaxError):
        scan(scanner, "def f():\n  %magic\n")  # an indented magic stays as it is
    assert sys.gettrace() is None


@pytest.mark.parametrize("ending, error_type", [
    ("import sys\nsys.exit(3)", "SystemExit"),
    ("import sys\nsys.exit('failed')", "SystemExit"),
    ("exit(1)", "SystemExit"),
    ("raise KeyboardInterrupt", "KeyboardInterrupt"),
    ("class Stop(BaseException):\n    pass\nraise Stop('own')", "Stop"),
])
def test_exit_or_interrupt_of_the_script_is_its_error(scanner, ending, error_type):
    result = scan(scanner, "import pandas as pd\nframe = pd.DataFrame({'a': [1]})\n" + ending + "\nafter = 1\n")
    assert sys.gettrace() is None and threading.gettrace() is None
    errors = result.scan_errors
    assert (errors["type"], errors["filename"], errors["line_number"]) == (
        error_type, FrameConstants.SCRIPT_MARKER, ending.count("\n") + 3)
    assert only(result, "frame").line_no == 2


@pytest.mark.parametrize("hook", ["None", "lambda frame, event, arg: None"], ids=["removed", "its-own"])
def test_a_script_that_takes_the_trace_hook_is_still_traced_or_its_scan_says_so(scanner, hook):
    result = scan(scanner, "import sys\nimport pandas as pd\nraw = pd.DataFrame({'a': [1, 2]})\n"
                           f"sys.settrace({hook})\nselected = raw[raw.a > 1]\n")
    assert sys.gettrace() is None and sys.settrace.__module__ == "sys"
    # A removal ends the script's own tracing only; a hook of its own replaces the scan's, which
    # the compiled dispatcher puts back as the script's frames run on, and the Python tracer cannot.
    if hook == "None" or scanner.tracer_scanner.native_dispatch:
        assert result.scan_errors is None
        assert only(result, "selected").line_no == 5
    else:
        errors = result.scan_errors
        assert (errors["type"], errors["line_number"]) == ("TraceHookRemoved", 4)
        assert errors["message"].startswith("The script removed the scan's trace hook (sys.settrace) at line 4")


@pytest.mark.parametrize("host_froze", [False, True], ids=["host-froze-nothing", "host-froze-its-objects"])
@pytest.mark.parametrize("ending", ["", "raise ValueError('late')"], ids=["ends", "fails"])
def test_the_script_garbage_is_collected_and_the_collector_is_left_as_the_host_had_it(scanner, host_froze, ending):
    script = (
        "import gc, weakref\n"
        "class Node:\n    pass\n"
        "node = Node()\nnode.me = node\ngone = weakref.ref(node)\ndel node\n"
        "gc.collect()\ncollected = gone() is None\n" + ending
    )
    if host_froze:
        gc.freeze()
    try:
        scan_globals = {"__name__": "__main__"}
        scanner.scan_code(script, scan_globals=scan_globals)
        assert scan_globals["collected"] is True
        # Frozen objects stay frozen until they die; nothing of the host's is thawed, nothing left frozen.
        assert (gc.get_freeze_count() > 0) == host_froze
    finally:
        gc.unfreeze()


def test_merge_lineage_names_the_call_and_its_arguments(scanner):
    result = scan(
        scanner,
        """\
        import pandas as pd
        df1 = pd.DataFrame({"k": [1, 2], "a": [3, 4]})
        df2 = pd.DataFrame({"k": [1, 2], "b": [5, 6]})
        df3 = pd.merge(df1, df2, on="k")
        """,
    )
    df1, df2, df3 = only(result, "df1"), only(result, "df2"), only(result, "df3")
    assert df3.parent == {df1, df2} and df3 in df1.children and df3 in df2.children
    assert df3.parent_func_mapping.function_name == "pd.merge"
    assert df3.parent_func_mapping.function_arguments == {df1.state_id, df2.state_id}
    assert scope(df3) == ("main",)


def test_parameter_gets_a_state_named_after_it_in_the_function_scope(scanner):
    result = scan(
        scanner,
        """\
        import pandas as pd
        df = pd.DataFrame({"a": [1.0, None]})
        def clean(data):
            out = data.dropna()
            return out
        cleaned = clean(df)
        """,
    )
    data, df, out, cleaned = (only(result, name) for name in ("data", "df", "out", "cleaned"))
    assert data.state_name == "data" and data.line_no == 3
    assert scope(data) == ("main", "clean,#")
    assert data.parent == {df} and data.parent_func_mapping.function_name == "Assign"
    assert data.parent_func_mapping.function_arguments == {df.state_id}
    assert out.parent == {data} and out.parent_func_mapping.function_name == "data.dropna"
    assert cleaned.parent == {out} and cleaned.parent_func_mapping.function_name == "Assign"


def test_tuple_return_is_captured_last_first_under_one_mapping(scanner):
    result = scan(
        scanner,
        """\
        import pandas as pd
        df = pd.DataFrame({"a": [1, 2, 3]})
        def split(frame):
            return frame.head(1), frame.tail(1)
        first, last = split(df)
        """,
    )
    first, last = only(result, "first"), only(result, "last")
    assert first.parent_func_mapping is last.parent_func_mapping
    main_states = [state for state in result.values if scope(state) == ("main",)]
    assert main_states.index(last) < main_states.index(first)


@pytest.mark.parametrize(("statement", "name"), [
    ("return pd.Series(np.asarray(frame, dtype=float).sum(axis=0))",
     "pd.Series(np.asarray(frame, dtype=float).sum(axis=0))"),
    ("holder.totals = pd.Series(np.asarray(frame, dtype=float).sum(axis=0))", "holder.totals"),
])
def test_a_value_made_inside_a_named_expression_does_not_take_its_name(scanner, statement, name):
    # `np.asarray` has the frame's `__array__` return an array on the way to the Series: the text
    # the statement writes names the Series alone.
    result = scan(
        scanner,
        f"""\
        import numpy as np
        import pandas as pd
        class Holder:
            pass
        holder = Holder()
        df = pd.DataFrame({{"a": [1.0, 2.0], "b": [3.0, 4.0]}})
        def totals(frame):
            {statement}
        totals(df)
        """,
    )
    assert [type(state.value).__name__ for state in named(result, name)] == ["Series"]


def test_function_stacks_name_loops_and_calls(scanner):
    result = scan(
        scanner,
        """\
        import pandas as pd
        def build(n):
            made = pd.DataFrame({"v": [n]})
            return made
        for i in range(2):
            while True:
                part = build(i)
                break
        """,
    )
    loops = ("main", "for i in range(2):,#5", "while True:,#6")
    assert {scope(state) for state in named(result, "part")} == {loops}
    assert {scope(state) for state in named(result, "made")} == {loops + ("build,#",)}


@pytest.mark.parametrize("binding, kind, name", [
    # The fit hands the model back into an attribute: the attribute names it, as a variable would.
    ("        self.model = Ridge().fit(X, y)\n", "Ridge", "self.model"),
    ("        self.model = make_pipeline(StandardScaler(), Ridge()).fit(X, y)\n", "Pipeline", "self.model"),
    ("        self.models['ridge'] = Ridge().fit(X, y)\n", "Ridge", None),
])
def test_a_model_a_fit_hands_to_an_attribute_is_named_by_it(scanner, binding, kind, name):
    source = (
        "import pandas as pd\n"
        "from sklearn.linear_model import Ridge\n"
        "from sklearn.pipeline import make_pipeline\n"
        "from sklearn.preprocessing import StandardScaler\n"
        "class Trainer:\n"
        "    def __init__(self):\n"
        "        self.models = {}\n"
        "    def run(self, X, y):\n"
        f"{binding}"
        "        return self\n"
        "X = pd.DataFrame({'f': [0.0, 1.0, 2.0, 3.0]})\n"
        "y = pd.Series([0.5, 1.0, 2.5, 3.0])\n"
        "Trainer().run(X, y)\n"
    )
    result = scan(scanner, source)
    assert result.scan_errors is None
    (model,) = [state for state in result.values
                if isinstance(state, ModelState) and type(state.value).__name__ == kind]
    assert model.training_dataset is not None and "X" in model.training_dataset.names
    if name is not None:
        assert name in model.names
    else:  # an item of a container is no name of the model's
        assert not any("models[" in held for held in model.names)


def test_fit_and_predict_link_the_model_to_its_data(scanner):
    result = scan(
        scanner,
        """\
        import pandas as pd
        from sklearn.linear_model import LogisticRegression
        X = pd.DataFrame({"f": [0.0, 1.0, 0.0, 1.0]})
        y = pd.Series([0, 1, 0, 1])
        X_test = pd.DataFrame({"f": [1.0, 0.0]})
        model = LogisticRegression().fit(X, y)
        predictions = model.predict(X_test)
        """,
    )
    model = only(result, "model")
    assert isinstance(model, ModelState)
    assert model.training_dataset is only(result, "X") and model.training_labels is only(result, "y")
    assert model.training_dataset.datastate_type == DataStateType.DATASET
    assert model.training_labels.datastate_type == DataStateType.LABELS
    assert only(result, "X_test") in model.validation_dataset


@pytest.mark.parametrize(
    "failing_call",
    [
        pytest.param("model.predict(wrong)", id="predict"),
        pytest.param("model.score(wrong, y)", id="score"),
        pytest.param("model.predict_proba(wrong)", id="predict_proba"),
        pytest.param("try:\n    model.predict(wrong)\nexcept ValueError:\n    print('not these columns')",
                     id="predict caught"),
        pytest.param("try:\n    model.score(wrong, y)\nexcept ValueError:\n    pass\nmodel.predict(X_test)",
                     id="score caught, then predict on data scored before"),
    ],
)
def test_a_model_call_that_raises_gives_the_model_no_test_data(scanner, failing_call):
    # A call the model refused (columns it was not fitted on), whether it stops the script or the
    # script catches it: the model was never tested on that data, so no test may pair them, while
    # the data it did score stays.
    result = scan(
        scanner,
        f"""\
        import pandas as pd
        from sklearn.linear_model import LogisticRegression
        X = pd.DataFrame({{"f": [0.0, 1.0, 0.0, 1.0], "g": [1.0, 0.0, 1.0, 0.0]}})
        y = pd.Series([0, 1, 0, 1])
        X_test = pd.DataFrame({{"f": [1.0, 0.0], "g": [0.0, 1.0]}})
        y_test = pd.Series([1, 0])
        wrong = pd.DataFrame({{"f": [1.0, 0.0, 1.0, 0.0], "other": ["a", "b", "a", "b"]}})
        model = LogisticRegression().fit(X, y)
        model.score(X_test, y_test)
        {textwrap.indent(failing_call, " " * 8).lstrip()}
        """,
    )
    caught = "except" in failing_call
    assert (result.scan_errors is None) if caught else (result.scan_errors["type"] == "ValueError")
    model = only(result, "model")
    assert model.validation_dataset == [only(result, "X_test")]
    assert model.validation_labels == [only(result, "y_test")]


@pytest.mark.parametrize(
    "source",
    [
        pytest.param(
            """\
            import pandas as pd
            df: pd.DataFrame = pd.DataFrame({"a": [1]})
            df += pd.DataFrame({"a": [2]})
            while (w := pd.DataFrame({"a": [3]})) is None:
                pass
            try:
                t = 1
            finally:
                u = 2
            """,
            id="statements-that-own-no-line",
        ),
        pytest.param(
            """\
            import pandas as pd
            import scipy.sparse as sp
            from sklearn.cluster import KMeans
            from sklearn.linear_model import LogisticRegression
            model = LogisticRegression().fit([[0.0], [1.0], [0.0], [1.0]], [0, 1, 0, 1])
            listed = model.predict([[0.0]])
            model.fit(sp.csr_matrix([[0.0], [1.0], [0.0], [1.0]]), [0, 1, 0, 1])
            class Custom:
                def fit(self, data):
                    return self
                def predict(self, x):
                    return x
            custom = Custom().fit(pd.DataFrame({"a": [1]}))
            two_rows = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})
            clusters = KMeans(n_clusters=1, n_init=1).fit(two_rows)
            """,
            id="model-inputs-the-hooks-cannot-wrap",
        ),
    ],
)
def test_valid_scripts_scan_without_error(scanner, source):
    assert scan(scanner, source).scan_errors is None


def test_two_row_frame_is_training_data_not_a_pair(scanner):
    result = scan(
        scanner,
        """\
        import pandas as pd
        from sklearn.cluster import KMeans
        two_rows = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})
        clusters = KMeans(n_clusters=1, n_init=1).fit(two_rows)
        """,
    )
    assert result.scan_errors is None
    assert only(result, "clusters").training_dataset is only(result, "two_rows")


def test_tuple_parts_left_over_are_not_used_by_other_statements(scanner):
    result = scan(
        scanner,
        """\
        import pandas as pd
        df = pd.DataFrame({"a": [1, 2, 3]})
        for i in range(2):
            copied, size = df.copy(), len(df)
        first, last = df.head(1), df.tail(1)
        """,
    )
    assert result.scan_errors is None
    assert {state.parent_func_mapping.function_name for state in named(result, "copied")} == {"df.copy"}
    assert only(result, "first").parent_func_mapping.function_name == "df.head"
    assert only(result, "last").parent_func_mapping.function_name == "df.tail"
    assert named(result, "size") == []


def test_container_holding_itself_is_unfolded_once(scanner):
    result = scan(
        scanner,
        """\
        import pandas as pd
        def nested():
            items = [pd.DataFrame({"a": [1]})]
            items.append(items)
            return items
        result = nested()
        first = result[0]
        """,
    )
    assert result.scan_errors is None


def test_agent_input_bound_by_a_c_function_is_the_same_state_for_later_calls(scanner):
    pytest.importorskip("pydantic_ai")
    result = scan(
        scanner,
        """\
        import numpy as np
        from pydantic_ai import Agent
        from pydantic_ai.models.test import TestModel
        def make_agent(table):
            return Agent(TestModel())
        def use(table):
            return table
        arr = np.arange(3)
        agent = make_agent(arr)
        out = use(arr)
        """,
    )
    assert result.scan_errors is None
    arr = only(result, "arr")
    assert isinstance(arr, NumpyArrayState) and arr.line_no == 8 and not arr.parent
    assert arr in only(result, "agent").parent
    (parameter,) = [state for state in named(result, "table") if scope(state)[-1].startswith("use,")]
    assert parameter.parent == {arr}


def test_threads_started_by_the_script_are_traced(scanner):
    result = scan(
        scanner,
        """\
        import threading
        import pandas as pd
        holder = []
        def work():
            made = pd.DataFrame({"t": [1]})
            holder.append(made)
        worker = threading.Thread(target=work)
        worker.start()
        worker.join()
        """,
    )
    assert result.scan_errors is None
    assert scope(only(result, "made")) == ("main", "work,#")


@pytest.mark.parametrize(
    ("source", "name", "expected"),
    [
        (
            """\
            import pandas as pd
            df = pd.DataFrame({"a": [1, 2, 3]})
            parts = [
                df.iloc[i:i + 1].assign(
                    b=i)
                for i in range(3)
            ]
            out = [part["b"].item() for part in parts]
            """,
            "out",
            [0, 1, 2],
        ),
        (
            """\
            import pandas as pd
            df = pd.DataFrame({"a": [1, 2], "bb": [3, 4]})
            class Table:
                widths = {
                    name: df[name].sum()
                    + len(name)
                    for name in df.columns
                }
            out = Table.widths
            """,
            "out",
            {"a": 4, "bb": 9},
        ),
    ],
    ids=["module", "class"],
)
def test_comprehension_variables_keep_their_values_while_traced(scanner, source, name, expected):
    # A loop variable used on a later line than the traced call that returned a captured value.
    namespace = {}
    result = scan(scanner, source, scan_globals=namespace)
    assert result.scan_errors is None
    assert namespace[name] == expected
    assert sys.gettrace() is None and threading.gettrace() is None


def test_asyncio_child_task_is_scoped_under_the_awaiting_coroutine(scanner):
    result = scan(
        scanner,
        """\
        import asyncio
        import pandas as pd
        async def load(n):
            await asyncio.sleep(0)
            frame = pd.DataFrame({"a": list(range(n))})
            return frame
        async def pipeline():
            parts = await asyncio.gather(load(2), load(3))
            return parts
        outcome = asyncio.run(pipeline())
        """,
    )
    assert result.scan_errors is None
    # The child's caller resolves through the gathering parent task to the suspended `pipeline`
    # frame, which has no back frame of its own, so the walk ends there. Without the parent
    # resolution the caller would be the event loop's frame and the stack would begin with "main".
    assert {scope(state) for state in named(result, "frame")} == {("load,#",)}
    # The two calls run side by side, each with a frame of its own: each makes its own frame.
    assert sorted(len(state.value) for state in named(result, "frame")) == [2, 3]


@pytest.mark.parametrize("ending", [
    "import sys\nsys.exit(main())",
    "import sys\nsys.exit(None)",
    "import sys\nsys.exit(False)",
    "exit()",
    "quit()",
])
def test_an_exit_with_status_zero_is_a_normal_end(scanner, ending):
    result = scan(scanner, "import pandas as pd\ndef main():\n    return 0\nframe = pd.DataFrame({'a': [1]})\n"
                  + ending + "\nafter = pd.DataFrame({'b': [1]})\n")
    assert result.scan_errors is None
    assert only(result, "frame").line_no == 4 and not named(result, "after")


def test_a_failing_handler_is_logged_once_and_the_script_goes_on(scanner, monkeypatch, caplog):
    def failing(frame, *_):
        raise RuntimeError("handler failed")

    monkeypatch.setattr(scanner.tracer_scanner, "_capture_from_call", failing)
    with caplog.at_level("WARNING", logger="ovix_vantrel.engine.implementations.scanner.tracer_scanner"):
        result = scan(scanner, "def f():\n    return 1\n\nfor _ in range(3):\n    f()\nafter = f()\n",
                      scan_globals={"__name__": "__main__"})
    assert result.scan_errors is None
    failures = [record for record in caplog.records if "handler failed" in record.getMessage()]
    assert len(failures) == 1
    assert sys.gettrace() is None


LAZY_PROXY = """\
class LazyProxy:
    @property
    def __class__(self):
        raise RuntimeError("not loaded yet")
    def __getattr__(self, name):
        raise RuntimeError("not loaded yet")
def make():
    return LazyProxy()
"""


@pytest.mark.parametrize("making", [
    "from unittest.mock import Mock\nsubject = Mock()\nsubject.fit([1], [2])\n",
    "from unittest.mock import MagicMock\nsubject = MagicMock()\nsubject.predict([1])\n",
    LAZY_PROXY + "subject = make()\nseveral = [make(), make()]\n",
])
def test_objects_that_cannot_say_what_they_are_never_break_the_script(scanner, caplog, making):
    with caplog.at_level("WARNING"):
        result = scan(scanner, making + "import pandas as pd\nframe = pd.DataFrame({'a': [1]})\nafter = 1\n",
                      scan_globals={"__name__": "__main__"})
    assert result.scan_errors is None
    assert only(result, "frame")
    assert not [record for record in caplog.records if "could not record" in record.getMessage()]


def test_a_scan_leaves_the_process_settings_as_it_found_them(scanner, tmp_path):
    import os
    import warnings

    import numpy as np

    source = f"""\
    import os, sys, warnings
    import numpy as np
    warnings.simplefilter("error")
    np.seterr(all="raise")
    sys.path.insert(0, {str(tmp_path)!r})
    sys.argv.append("--more")
    sys.argv = ["replaced"]
    os.chdir({str(tmp_path)!r})
    seen = sys.argv
    raise ValueError("after changing everything")
    """
    argv, argv_items = sys.argv, list(sys.argv)
    state = (list(warnings.filters), np.geterr(), os.getcwd(), list(sys.path))
    scan_globals = {"__file__": "/project/train.py"}
    result = scan(scanner, source, scan_globals=scan_globals)
    assert result.scan_errors["message"] == "after changing everything"
    assert sys.argv is argv and sys.argv == argv_items
    assert (list(warnings.filters), np.geterr(), os.getcwd(), list(sys.path)) == state
    assert scan_globals["seen"] == ["replaced"]
    assert scan(scanner, "import sys\nseen = list(sys.argv)\n", scan_globals=scan_globals).scan_errors is None
    assert scan_globals["seen"] == ["/project/train.py"]


def test_native_and_reference_dispatch_record_the_same_states(shared_scanner):
    source = """\
    import pandas as pd
    from sklearn.linear_model import LogisticRegression
    raw = pd.DataFrame({"a": [1.0, 2.0, None, 4.0], "b": [0, 1, 0, 1]})
    raw.dropna(inplace=True)
    def features(frame, scale):
        scaled = frame[["a"]] * scale
        return scaled, frame["b"]
    X, y = features(raw, 2)
    def batches(frame):
        for start in range(0, len(frame), 2):
            yield frame.iloc[start:start + 2]
    chunks = [chunk for chunk in batches(X)]
    for chunk in batches(X):
        piece = chunk.copy()
    model = LogisticRegression().fit(X, y)
    guesses = model.predict(X)
    combined = pd.concat([X, y], axis=1)
    """
    tracer = shared_scanner.tracer_scanner
    snapshots = {}
    for native in (True, False):
        tracer.native_dispatch = native
        result = scan(shared_scanner, source)
        assert result.scan_errors is None
        snapshots[native] = snapshot(result)
    tracer.native_dispatch = True
    assert snapshots[True] == snapshots[False]
    assert len(snapshots[True]) >= 8


@pytest.mark.parametrize(
    ("source", "expected_lines"),
    [
        ("%%time\nx = 1\n%matplotlib inline\ny = 2", ["#%%time", "x = 1", "#%matplotlib inline", "y = 2 ", "pass"]),
        ("", [" ", "pass"]),
    ],
)
def test_magics_are_commented_out_and_pass_appended(shared_scanner, monkeypatch, source, expected_lines):
    seen = {}
    real_scan = shared_scanner.tracer_scanner.scan

    def recording_scan(cmd, **kwargs):
        seen["cmd"] = cmd
        return real_scan(cmd, **kwargs)

    monkeypatch.setattr(shared_scanner.tracer_scanner, "scan", recording_scan)
    result = shared_scanner.scan_code(source)
    assert seen["cmd"].split("\n") == expected_lines
    assert result.scan_errors is None


def test_globals_get_a_main_name_unless_one_is_given(shared_scanner):
    given = {"__file__": "notebook.ipynb"}
    shared_scanner.scan_code("ran = True", scan_globals=given)
    assert given["__name__"] == "__main__" and given["ran"] is True
    guarded = {"__name__": "library"}
    shared_scanner.scan_code("if __name__ == '__main__':\n    ran = True\n", scan_globals=guarded)
    assert "ran" not in guarded
    cell_namespace = {}
    shared_scanner.scan_code("cell_value = 5", scan_globals={"__file__": "nb.ipynb"}, scan_locals=cell_namespace)
    assert cell_namespace["cell_value"] == 5


@pytest.mark.parametrize("cell, made", [
    # A split of a frame the namespace held: neither that frame nor one the cell never reads is the split's.
    ("part, rest = train_test_split(table, test_size=1, random_state=0)\n", {"part": {"table"}, "rest": {"table"}}),
    # The first line reads frames the namespace held, which it did not make.
    ("wide = table.assign(ratio=table['a'] / other['b'])\nnarrow = wide.drop(columns='a')\n",
     {"wide": {"table", "other"}, "narrow": {"wide"}}),
])
def test_frames_a_notebook_namespace_held_before_a_cell_are_not_made_by_its_first_line(scanner, cell, made):
    namespace = {}
    scan(scanner, "import pandas as pd\nfrom sklearn.model_selection import train_test_split\n"
                  "table = pd.DataFrame({'a': [1.0, 2.0, 3.0]})\nother = pd.DataFrame({'b': [4.0, 5.0, 6.0]})\n",
         scan_locals=namespace)
    result = scan(scanner, cell, scan_locals=namespace)
    assert result.scan_errors is None
    for name in ("table", "other"):
        assert all(not state.parent and state.parent_func_mapping is None for state in named(result, name)), name
    for name, parents in made.items():
        assert {parent.state_name for parent in only(result, name).parent} == parents, name


def test_a_helper_an_earlier_cell_defined_is_not_read_against_the_lines_of_the_cell_that_calls_it(scanner):
    # The helper's lines are those of the cell that defined it: the cell that calls it writes other
    # statements on those lines (here its split), which made none of the helper's values.
    namespace = {}
    scan(scanner, "import pandas as pd\nfrom sklearn.model_selection import train_test_split\n"
                  "def widened(frame):\n    out = frame.copy()\n    out['c'] = out['a'] * 2\n    return out\n"
                  "raw = pd.DataFrame({'a': [1.0, 2.0, 3.0, 4.0], 'b': [0, 1, 0, 1]})\n", scan_locals=namespace)
    result = scan(scanner, "wide = widened(raw)\nparts = train_test_split(wide, random_state=0)\n"
                           "first, second = parts\n", scan_locals=namespace)
    assert result.scan_errors is None
    assert not named(result, "out")
    wide = only(result, "wide")
    assert {parent.state_name for parent in wide.parent} == {"raw"}
    assert wide.parent_func_mapping.function_name == "widened"


def test_each_scan_returns_a_new_result_and_reports_telemetry(shared_scanner):
    events = []

    class Recorder:
        def event(self, event_type, label):
            events.append((event_type, label))

    shared_scanner.telemetry = Recorder()
    try:
        first = shared_scanner.scan_code("import pandas as pd\ndf = pd.DataFrame({'a': [1]})")
        second = shared_scanner.scan_code("import pandas as pd\ndf = pd.DataFrame({'a': [1]})")
    finally:
        shared_scanner.telemetry = None
    assert first is not second and len(first.values) == 1 and len(second.values) == 1
    assert events == [("scan", ""), ("scan", "")]


def test_library_and_own_package_files_are_never_user_code(shared_scanner):
    def frame_of(path):
        namespace: dict = {}
        exec(compile("import sys\ncaptured = sys._getframe()", str(path), "exec"), namespace)
        return namespace["captured"]

    is_user_code = shared_scanner.tracer_scanner.is_user_code
    assert is_user_code(frame_of(Path(pytest.__file__).absolute())) is False
    own_file = Path(ovix_vantrel.__file__).parent / "engine" / "implementations" / "scanner" / "ast_parser.py"
    assert is_user_code(frame_of(own_file.absolute())) is False
    assert shared_scanner.user_code_cache["<frozen importlib._bootstrap>"] is False
    cache = shared_scanner.user_code_cache
    assert str(Path(__file__).absolute()) not in cache or cache[str(Path(__file__).absolute())] is True


@pytest.mark.parametrize(
    ("returned", "captured"),
    [
        ("{model}", True),  # sets are unfolded
        ("[[model]]", True),
        ("{'key': model}", False),  # mappings are not
        ("(item for item in [model])", False),  # generators are never consumed
        ("map(str, [model])", False),
    ],
)
def test_returned_containers_are_unfolded_by_kind(scanner, returned, captured):
    # A model keeps its state without a variable name, so what reached the caller stays visible.
    result = scan(
        scanner,
        f"""\
        from sklearn.linear_model import LinearRegression
        def wrap():
            model = LinearRegression()
            return {returned}
        box = wrap()
        """,
    )
    main_states = [state for state in result.values if scope(state) == ("main",)]
    inner = only(result, "model")
    assert result.scan_errors is None
    assert [state.object_id for state in main_states] == ([inner.object_id] if captured else [])


@pytest.mark.parametrize(
    ("returned", "expected"),
    [
        ("[1.0, 2, None, True, 'text', b'raw', 3j, model, 4.5]", ["model"]),
        ("[model, 1.0, 2.0, other, 3.0]", ["other", "model"]),  # the last item is taken first
        ("[1.0] * 50 + [model] + [2.0] * 50 + [other]", ["other", "model"]),
        ("(1.0, [2.0, (3.0, model)], {4.0, 5.0}, other)", ["other", "model"]),
        # a subclass of a plain type is asked as any other value is: this one is a model
        ("[1.0, 2.0, scored, 4.0]", ["scored"]),
        ("[1.0, {'key': model}, frozenset([other]), range(3)]", []),
    ],
)
def test_returned_lists_of_plain_values_keep_the_captured_items(scanner, returned, expected):
    result = scan(
        scanner,
        f"""\
        from sklearn.linear_model import LinearRegression
        from sklearn.tree import DecisionTreeClassifier
        class Scored(float):
            def __init__(self, value):
                self.value = value
            def fit(self, X, y):
                return self
            def predict(self, X):
                return X
        def wrap():
            model = LinearRegression()
            other = DecisionTreeClassifier()
            scored = Scored(3.0)
            return {returned}
        box = wrap()
        """,
    )
    inner = {name: state.object_id for name in ("model", "other", "scored") for state in named(result, name)}
    main_states = [state for state in result.values if scope(state) == ("main",)]
    assert result.scan_errors is None
    assert [state.object_id for state in main_states] == [inner[name] for name in expected]


@pytest.mark.parametrize(
    ("made", "kind"),
    [
        ("pd.DataFrame({'a': [1]})", "DataframeState"),
        ("Fraction(1, 3)", None),  # a type that decides for all its instances: no state
        ("Unsure()", None),  # a type whose `__class__` fails: nothing to capture
        ("LinearRegression()", "ModelState"),
        ("Plain()", None),  # a type whose instances may gain a model's methods: each is asked
    ],
)
def test_values_judged_by_their_type_are_judged_alike_at_every_return(scanner, made, kind):
    result = scan(
        scanner,
        f"""\
        from fractions import Fraction
        import pandas as pd
        class Unsure:
            __slots__ = ()
            @property
            def __class__(self):
                raise RuntimeError("unsure")
        from sklearn.linear_model import LinearRegression
        class Plain:
            pass
        def make():
            made = {made}
            return made
        first = make()
        second = make()
        """,
    )
    assert result.scan_errors is None
    kinds = {name: sorted(type(state).__name__ for state in named(result, name) if scope(state) == ("main",))
             for name in ("first", "second")}
    assert kinds == {"first": [kind] if kind else [], "second": [kind] if kind else []}


@pytest.mark.parametrize(
    ("statement", "parents"),
    [
        ("out = frame.mul(scale)", ["frame"]),
        ("out = frame.add(count) if flag else frame.add(offset)", ["frame"]),
        ("out = pd.concat(parts).rename(columns={'a': label})", ["frame"]),
        ("out = pd.DataFrame({'a': [scale, count, nothing]})", []),
        ("out = frame.mul(big)", ["frame"]),  # an int subclass is looked up as any other value
    ],
)
def test_plain_values_a_statement_reads_are_no_parents(scanner, statement, parents):
    result = scan(
        scanner,
        f"""\
        import pandas as pd
        class Big(int):
            pass
        def run():
            frame = pd.DataFrame({{"a": [1.0, 2.0]}})
            scale, count, offset, flag, label, nothing, big = 2.5, 3, -1, True, "b", None, Big(4)
            parts = [frame, frame]
            {statement}
            return out
        run()
        """,
    )
    assert result.scan_errors is None
    (out,) = [state for state in named(result, "out") if scope(state)[-1].startswith("run,")]
    assert sorted(name for parent in out.parent for name in parent.names) == parents


def test_agent_call_output_becomes_an_unstructured_state(scanner):
    pytest.importorskip("pydantic_ai")
    result = scan(
        scanner,
        """\
        from pydantic_ai import Agent
        from pydantic_ai.models.test import TestModel
        agent = Agent(TestModel(custom_output_text="done"))
        answer = agent.run_sync("hello")
        after = 1
        """,
    )
    assert result.scan_errors is None
    agent, answer = only(result, "agent"), only(result, "answer")
    assert isinstance(answer, UnstructuredState) and answer.line_no == 4
    assert answer.parent == {agent} and answer in agent.children
    assert answer.parent_func_mapping.function_name == "agent.run_sync"
    assert answer.parent_func_mapping.function_arguments == {agent.state_id}


def test_threads_scanned_together_keep_their_own_states(scanner):
    result = scan(
        scanner,
        """\
        import threading
        import pandas as pd
        def grow(seed):
            for step in range(15):
                grown = pd.DataFrame({"v": [seed, step]})
                kept = grown.copy()
            return kept
        workers = [threading.Thread(target=grow, args=(seed,)) for seed in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        """,
    )
    assert result.scan_errors is None
    scopes = {scope(state)[:2] for state in named(result, "kept")}
    assert scopes == {("main", "grow,#")}
    assert len({state.func_stack for state in named(result, "kept")}) == 4  # one call site hash per thread's frame


def test_evaluate_and_repeated_predict_record_validation_data(scanner):
    result = scan(
        scanner,
        """\
        import pandas as pd
        class Scorer:
            def __init__(self):
                self.ready = True
            def fit(self, x, y=None):
                return self
            def predict(self, X):
                return X
            def evaluate(self, X, y):
                return 1.0
        data = pd.DataFrame({"f": [1.0, 2.0]})
        target = pd.Series([0, 1])
        scorer = Scorer().fit(data, target)
        first = scorer.predict(data)
        second = scorer.predict(data)
        score = scorer.evaluate(data, target)
        """,
    )
    scorer = only(result, "scorer")
    assert isinstance(scorer, ModelState)
    assert scorer.training_dataset is only(result, "data") and scorer.training_labels is only(result, "target")
    # Predicted on and then evaluated with its labels: one entry, paired with those labels, so the
    # model gets one test of that data rather than two alike.
    assert scorer.validation_dataset.count(only(result, "data")) == 1
    pairs = list(zip(scorer.validation_dataset, scorer.validation_labels))
    assert pairs == [(only(result, "data"), only(result, "target"))]


def test_error_raised_in_another_project_file_points_into_that_file(scanner, user_scripts):
    helper = user_scripts / "raising_helper.py"
    result = scan(
        scanner,
        f"""\
        import importlib.util
        spec = importlib.util.spec_from_file_location("raising_helper", {str(helper)!r})
        helper = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(helper)
        helper.fail()
        """,
    )
    assert (result.scan_errors["filename"], result.scan_errors["line_number"]) == (str(helper), 2)


def test_a_scan_keeps_nothing_of_the_script_once_its_result_is_dropped(scanner):
    # A daemon scans one file again and again: each run's classes, and through their methods the
    # run's whole namespace, must go with the run's result.
    import weakref

    source = """\
    import pandas as pd
    from sklearn.linear_model import LogisticRegression
    class Loader:
        def __init__(self, rows):
            self.frame = pd.DataFrame({"a": range(rows), "b": [row % 2 for row in range(rows)]})
    class Wrapped:
        def __init__(self):
            self.model = LogisticRegression()
        def fit(self, X, y):
            self.model.fit(X, y)
            return self
        def predict(self, X):
            return self.model.predict(X)
    data = Loader(40).frame
    model = Wrapped().fit(data[["a"]], data["b"])
    guesses = model.predict(data[["a"]])
    """
    runs = []
    for _ in range(3):
        scan_globals = {"__name__": "__main__"}
        result = scan(scanner, source, scan_globals=scan_globals)
        assert result.scan_errors is None and named(result, "data")
        runs.append((weakref.ref(scan_globals["Loader"]), weakref.ref(scan_globals["Wrapped"]),
                     weakref.ref(scan_globals["data"])))
        del scan_globals, result
    gc.collect()
    # The scanner holds its latest result until the next scan; every earlier run is gone.
    assert [[alive() is not None for alive in run] for run in runs[:-1]] == [[False] * 3] * 2


BINDINGS_OUT_OF_SIGHT = """\
import pandas as pd
from os.path import *
frame = None
def load(rows):
    global frame
    frame = pd.DataFrame({"a": list(range(rows))})
load(4)
alias = frame
alias.dropna(inplace=True)
exec("made = frame.copy()")
parts = [frame.head(n) for n in (1, 2)]
for index in range(2):
    picked = frame.iloc[[index]]
    frame.loc[index, "a"] = 9
def grow(table, extra):
    table["b"] = extra
    return table
grown = grow(frame, 1)
copied, kept = frame.copy(), frame
"""


def _every_name_on_every_line(code):
    from ovix_vantrel.engine.implementations.scanner import line_names

    return {line: line_names.ANY_NAME for _, line in dis.findlinestarts(code) if line is not None}


@pytest.mark.parametrize("globals_count", [0, 300])
def test_lines_look_only_at_names_they_can_change_and_record_the_same(scanner, monkeypatch, globals_count):
    from ovix_vantrel.engine.implementations.scanner import line_names

    # Settings of a type that only the tracer's own test can judge, so that each look at one counts.
    settings = "".join(f"SETTING_{i} = Fraction({i})\n" for i in range(globals_count))
    source = "from fractions import Fraction\n" + settings + BINDINGS_OUT_OF_SIGHT
    tracer = scanner.tracer_scanner
    looked_at = []
    is_captured = tracer._is_captured_type
    monkeypatch.setattr(tracer, "_is_captured_type", lambda value: looked_at.append(1) or is_captured(value))
    filtered = scan(scanner, source)
    filtered_looks = len(looked_at)
    # The reference: every local looked at on every line, as before the names were filtered.
    monkeypatch.setattr(line_names, "_line_names", _every_name_on_every_line)
    looked_at.clear()
    everything = scan(scanner, source)
    assert filtered.scan_errors is None and everything.scan_errors is None
    assert snapshot(filtered) == snapshot(everything)
    assert {"frame", "made", "picked", "grown", "copied"} <= {name for state in filtered.values for name in state.names}
    if globals_count:
        assert filtered_looks * 20 < len(looked_at)


@pytest.mark.parametrize("statements", [
    ["first = left.head(2)", "second = right.tail(3)"],
    ["first = data.data", "second = data.target"],
    ["first = left.head(2)", "second = first.tail(1)", "third = pd.concat([second, right])"],
    ["model = LinearRegression().fit(left, data.target.head(40))", "second = model.predict(right)"],
])
def test_statements_sharing_a_line_record_what_they_record_on_lines_of_their_own(scanner, statements):
    def recorded(body: str) -> list[tuple]:
        result = scan(
            scanner,
            f"""\
            import pandas as pd
            from sklearn.datasets import load_diabetes
            from sklearn.linear_model import LinearRegression
            data = load_diabetes(as_frame=True)
            left, right = data.data.head(40), data.data.tail(30)
            {body}
            """,
        )
        assert result.scan_errors is None
        # What each state of the statements holds, under which names, made by which call of which
        # parents, and the text of the statement that made it; not the line it stands on.
        return sorted((row[:3] + row[4:], state.node.as_string() if state.node is not None else None)
                      for row, state in zip(snapshot(result), result.values) if state.line_no >= 6)

    alone = recorded("\n            ".join(statements))
    assert "second" in {name for row, _ in alone for name in row[1]}
    assert recorded("; ".join(statements)) == alone
