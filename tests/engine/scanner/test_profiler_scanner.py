"""The profile-hook scanner: its own rules, and the states and lineage it finds compared with the
trace-hook scanner's on the same scripts."""

from __future__ import annotations

import os
import re
import sys
import textwrap
import types
from pathlib import Path

import pandas as pd
import pytest
import xxhash
from scan_helpers import named, only, scope

from ovix_vantrel.engine.entities.scanner import DataStateType
from ovix_vantrel.engine.implementations.scanner.frame_utils import FrameConstants
from ovix_vantrel.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation

BENCH_SCRIPTS = sorted((Path(__file__).parents[3] / "bench" / "scanner_scripts").glob("*.py"))
_LOOP_ENTRY = re.compile(r",#\d+$")


@pytest.fixture(params=["native", "python"])
def profiler(request, shared_scanner) -> ProfilerScannerImplementation:
    """A profiler with the engine's library paths, its events filtered natively or by the Python gate."""
    scanner = ProfilerScannerImplementation(
        skip_module_paths=shared_scanner.MODULE_PATHS_TO_SKIP, user_code_cache=dict(shared_scanner.user_code_cache)
    )
    scanner.native_dispatch = request.param == "native"
    return scanner


def pscan(profiler: ProfilerScannerImplementation, source: str, **kwargs):
    kwargs.setdefault("scan_globals", {"__name__": "__main__"})
    return profiler.scan(textwrap.dedent(source), **kwargs)


def _frame_of(filename: str, namespace: dict | None = None):
    """A real frame of code compiled under `filename`."""
    namespace = {} if namespace is None else namespace
    exec(compile("import sys\ncaptured = sys._getframe()", filename, "exec"), namespace)
    return namespace["captured"]


def _fake_frame(filename: str, line: int, function: str, offset: int, spec=None):
    """A frame's four identifying values with chosen numbers, which no running code can be made to have."""
    return types.SimpleNamespace(
        f_code=types.SimpleNamespace(co_filename=filename, co_name=function),
        f_globals={} if spec is None else {"__spec__": spec},
        f_lineno=line,
        f_lasti=offset,
    )


# ---------------------------------------------------------------- frame identity and the user-code filter


@pytest.mark.parametrize(
    ("filename", "skip_paths", "cache", "expected"),
    [
        ("/home/user/project/job.py", {"/opt/env/lib"}, {}, True),
        ("/opt/env/lib/python3/site.py", {"/opt/env/lib"}, {}, False),
        ("/opt/env/lib64/python3/site.py", {"/opt/env/lib"}, {}, False),  # plain text prefixes
        ("/tmp/job.py", set(), {}, False),
        ("/tmpfiles/job.py", set(), {}, False),
        ("<frozen importlib._bootstrap>", set(), {}, False),
        ("<string>", set(), {}, False),  # code libraries compile from text
        (FrameConstants.SCRIPT_MARKER, set(), {}, True),
        ("/tmp/job.py", set(), {"/tmp/job.py": True}, True),  # a decision made before the scan wins
        ("/home/user/project/job.py", {""}, {}, False),
        ("/tmp/job.py", None, {}, True),  # no skip paths: the filter is off
        ("<frozen importlib._bootstrap>", None, {}, True),
    ],
)
def test_user_code_filter(filename, skip_paths, cache, expected):
    profiler = ProfilerScannerImplementation(skip_module_paths=skip_paths, user_code_cache=cache)
    frame = _frame_of(filename)
    assert profiler.is_user_code(frame) is expected
    assert profiler.user_code_cache is cache
    if skip_paths is None:
        assert cache == {}
    else:
        assert cache[profiler._get_filename_from_frame(frame)] is expected


def test_methods_a_library_compiles_from_text_do_not_disturb_the_scan(profiler):
    result = pscan(
        profiler,
        """\
        import dataclasses
        import pandas as pd
        @dataclasses.dataclass
        class Holder:
            frame: pd.DataFrame = dataclasses.field(default_factory=lambda: pd.DataFrame({"a": [1]}))
        holder = Holder()
        df = holder.frame.copy()
        """,
    )
    assert only(result, "df").line_no == 7


def test_canonic_names_keep_their_first_meaning(tmp_path, monkeypatch):
    profiler = ProfilerScannerImplementation()
    assert profiler.canonic("<stdin>") == "<stdin>" and profiler.fncache == {}
    monkeypatch.chdir(tmp_path)
    first = profiler.canonic("a/../b.py")
    assert first == os.path.join(str(tmp_path), "b.py")
    monkeypatch.chdir(tmp_path.parent)
    assert profiler.canonic("a/../b.py") == first
    assert profiler.fncache == {"a/../b.py": first}


@pytest.mark.parametrize(
    ("spec", "expected"),
    [
        (None, "<string>"),
        (types.SimpleNamespace(origin="/srv/app/./mod.py"), "/srv/app/mod.py"),
        (types.SimpleNamespace(origin="pkg//mod.py"), "CWD/pkg/mod.py"),
        (types.SimpleNamespace(origin=None), "<string>"),
    ],
)
def test_code_from_text_is_named_by_its_module_spec(spec, expected):
    profiler = ProfilerScannerImplementation()
    frame = _fake_frame("<string>", 1, "<module>", 0, spec=spec)
    assert profiler._get_filename_from_frame(frame) == expected.replace("CWD", os.getcwd())


def test_code_source_of_text_or_a_missing_file_is_empty(tmp_path):
    profiler = ProfilerScannerImplementation()
    assert profiler._get_code_source("<string>") == ""
    assert profiler._get_code_source(str(tmp_path / "missing.py")) == ""
    written = tmp_path / "module.py"
    written.write_text("a = 1\nb = 2")
    assert profiler._get_code_source(str(written)) == "a = 1\nb = 2\n"


@pytest.mark.parametrize(
    ("values", "text"),
    [
        (("<string>", 12, "prepare", 46), "('<string>', 12, 'prepare', 46)"),
        (("/srv/it's.py", None, "f", 0), "(\"/srv/it's.py\", None, 'f', 0)"),
    ],
)
def test_frame_hash_is_the_xxh64_of_the_frame_values(values, text):
    profiler = ProfilerScannerImplementation()
    digest = profiler._create_hash_from_frame(_fake_frame(*values))
    assert digest == xxhash.xxh64(text.encode("utf-8"), seed=0).hexdigest()
    assert re.fullmatch(r"[0-9a-f]{16}", digest)
    assert profiler.hasher.hexdigest() == digest
    moved = (*values[:3], values[3] + 2)
    assert profiler._create_hash_from_frame(_fake_frame(*moved)) != digest


def test_function_stack_keys_name_the_call_sites(profiler):
    result = pscan(
        profiler,
        """\
        import pandas as pd
        def f(frame):
            out = frame.copy()
            return out
        def main(frame):
            inner = f(frame)
            return inner
        df = pd.DataFrame({"a": [1]})
        first = f(df)
        second = f(df); third = f(df)
        for _ in range(2):
            looped = f(df)
        nested = main(df)
        """,
    )
    assert only(result, "df").func_stack == ("main",)
    outs = named(result, "out")
    keys = [state.func_stack for state in outs]
    assert all(len(key) == 2 and re.fullmatch(r"f,[0-9a-f]{16}", key[1]) for key in keys[:4])
    # Three call sites outside the loop, and the loop's one: repeated calls from there share a key.
    assert len(set(keys[:3])) == 3 and keys[3] == keys[4]
    # A function the user named "main" is a scope of its own, not the module's.
    assert scope(only(result, "inner")) == ("main", "main,#")
    assert scope(outs[-1]) == ("main", "main,#", "f,#")
    assert {"main", "f"} <= profiler.user_functions


# ---------------------------------------------------------------- set-up, run and dispatch


def test_scan_records_imports_and_leaves_the_thread_without_a_profile_hook(profiler):
    sys.setprofile(lambda *args: None)  # a hook from before the scan is not restored
    result = pscan(profiler, "import pandas as pd\nfrom os import path\ndf = pd.DataFrame({'a': [1]})\n")
    assert sys.getprofile() is None
    assert result.imports == "from os import path\nimport pandas as pd"
    assert only(result, "df").line_no == 3
    assert list(profiler.parser_dict) == [FrameConstants.SCRIPT_MARKER]


def test_the_gate_opens_at_the_script_and_hands_on_the_events_after_it(profiler):
    seen = []
    handlers = profiler.profiler_handlers

    def recording(event):
        def handler(frame, arg):
            if frame.f_code.co_filename == FrameConstants.SCRIPT_MARKER:
                seen.append((event, frame.f_code.co_name))
            return handlers[event](frame, arg)

        return handler

    # The dispatch table is read at each event, by the C-level gate too.
    profiler.profiler_handlers = {event: recording(event) for event in handlers}
    pscan(profiler, "def f():\n    return 1\nf()\n")
    assert seen == [("call", "f"), ("return", "f"), ("return", "<module>")]


def test_a_script_error_propagates_with_the_states_captured_before_it(profiler):
    with pytest.raises(ValueError, match="bad value"):
        pscan(profiler, "import pandas as pd\ndf = pd.DataFrame({'a': [1]})\nraise ValueError('bad value')\n")
    assert sys.getprofile() is None
    assert profiler.scan_results.scan_errors is None
    assert only(profiler.scan_results, "df").line_no == 2


def test_an_error_inside_a_hook_surfaces_in_the_script_and_removes_the_hook(profiler, monkeypatch):
    def failing(frame):
        raise RuntimeError("hook failed")

    monkeypatch.setattr(profiler, "_capture_from_call", failing)
    with pytest.raises(RuntimeError, match="hook failed"):
        pscan(profiler, "def f():\n    return 1\nbefore = 1\nf()\nafter = 1\n")
    assert sys.getprofile() is None


def test_an_unparsable_script_runs_nothing_and_keeps_the_last_result(profiler):
    before = pscan(profiler, "import pandas as pd\ndf = pd.DataFrame({'a': [1]})\n")
    with pytest.raises(Exception, match="invalid syntax|was never closed"):
        pscan(profiler, "x = (\n")
    assert profiler.scan_results is before and sys.getprofile() is None


def test_with_every_path_skipped_the_gate_never_opens():
    profiler = ProfilerScannerImplementation(skip_module_paths={""})
    result = pscan(profiler, "import pandas as pd\ndf = pd.DataFrame({'a': [1]})\n")
    assert result.values == [] and result.imports == "import pandas as pd"


def test_a_second_scan_starts_afresh_and_reuses_the_file_decisions(profiler):
    first = pscan(profiler, "import pandas as pd\ndf = pd.DataFrame({'a': [1]})\n")
    decisions = dict(profiler.user_code_cache)
    second = pscan(profiler, "import pandas as pd\nother = pd.DataFrame({'b': [1]})\n")
    assert second is not first and named(second, "df") == [] and len(named(first, "df")) == 1
    assert decisions.items() <= profiler.user_code_cache.items()
    assert decisions[FrameConstants.SCRIPT_MARKER] is True


def test_a_scan_without_globals_runs_in_the_main_module():
    import __main__

    profiler = ProfilerScannerImplementation(skip_module_paths=None)
    try:
        profiler.scan("profiled_top_level_name = 41 + 1\n")
        assert __main__.__dict__["profiled_top_level_name"] == 42
    finally:
        __main__.__dict__.pop("profiled_top_level_name", None)


def test_a_thread_of_the_script_is_not_hooked(profiler):
    result = pscan(
        profiler,
        """\
        import threading
        import pandas as pd
        box = []
        def build():
            made = pd.DataFrame({"a": [1]})
            box.append(made)
        worker = threading.Thread(target=build)
        worker.start()
        worker.join()
        """,
    )
    assert named(result, "made") == []


RETURN_WALK = {
    "tuple": ("(first, second)", ["second", "first"]),
    "nested lists": ("[[first], [second, [third]]]", ["third", "second", "first"]),
    "set": ("{42}", []),
    "dict": ("{'a': first}", []),
    "frozenset": ("frozenset({1})", []),
    "generator": ("(frame for frame in (first,))", []),
    "map": ("map(len, [first])", []),
    "text": ("'first'", []),
    "holds itself": ("looped", ["first"]),
}


@pytest.mark.parametrize(("returned", "captured"), RETURN_WALK.values(), ids=RETURN_WALK)
def test_the_return_walk_captures_data_inside_sequences_last_first(profiler, monkeypatch, returned, captured):
    seen = []
    capture = profiler._capture_from_return

    def recording(frame, value, mapping):
        if frame.f_code.co_name == "make":
            seen.append((value.columns[0], mapping))
        capture(frame, value, mapping)

    monkeypatch.setattr(profiler, "_capture_from_return", recording)
    pscan(
        profiler,
        f"""\
        import pandas as pd
        def make():
            first = pd.DataFrame({{"first": [1]}})
            second = pd.DataFrame({{"second": [1]}})
            third = pd.DataFrame({{"third": [1]}})
            looped = [first]
            looped.append(looped)
            return {returned}
        made = make()
        """,
    )
    assert [column for column, _ in seen] == captured
    assert len({id(mapping) for _, mapping in seen}) <= 1  # one mapping for one return


def test_an_in_place_method_and_a_constructor_capture_their_object(profiler):
    result = pscan(
        profiler,
        """\
        import pandas as pd
        class Frame(pd.DataFrame):
            def shift_in_place(self):
                self["a"] += 1
        def build():
            return Frame({"a": [1, 2]})
        built = build()
        built.shift_in_place()
        """,
    )
    assert only(result, "built").line_no == 7


# ---------------------------------------------------------------- capture from calls and returns


def test_a_method_call_result_names_the_call_and_links_its_source(profiler):
    result = pscan(
        profiler,
        """\
        import pandas as pd
        df = pd.DataFrame({"a": [1.0, None]})
        df2 = df.dropna()
        """,
    )
    df, df2 = only(result, "df"), only(result, "df2")
    assert df2.func_stack == ("main",) and df2.parent == {df} and df2 in df.children
    assert df2.parent_func_mapping.function_name == "df.dropna"
    assert df2.parent_func_mapping.function_arguments == {df.state_id}


def test_a_function_result_links_to_the_state_the_function_made(profiler):
    result = pscan(
        profiler,
        """\
        import numpy as np
        import pandas as pd
        data = pd.DataFrame({"a": [1.0, None]})
        def prepare(frame):
            out = frame.dropna()
            return out
        def fresh(frame):
            return np.zeros(2)
        def tidy(df):
            return df.dropna()
        result = prepare(data)
        zeros = fresh(data)
        tidied = tidy(data)
        """,
    )
    out = only(result, "out")
    (frame,) = [state for state in named(result, "frame") if scope(state) == ("main", "fresh,#")]
    assert only(result, "result").parent == {out}
    assert only(result, "result").parent_func_mapping.function_name == "Assign"
    # A value the function never bound: linked to the last state made inside that function.
    zeros = only(result, "zeros")
    assert zeros.parent == {frame} and zeros.parent_func_mapping.function_name == "Assign"
    returned = only(result, "df.dropna()")
    assert returned.parent == {only(result, "df")} and scope(returned) == ("main", "tidy,#")


def test_an_argument_gets_a_state_named_after_its_parameter(profiler):
    result = pscan(
        profiler,
        """\
        import pandas as pd
        df = pd.DataFrame({"a": [1]})
        class Trainer:
            def train(self, features, cls=pd.DataFrame):
                return 1
        Trainer().train(df)
        """,
    )
    df, features = only(result, "df"), only(result, "features")
    assert (features.state_name, features.line_no, scope(features)) == ("features", 4, ("main", "train,#"))
    assert features.parent == {df} and features in df.children
    assert features.parent_func_mapping.function_name == "Assign"
    assert features.parent_func_mapping.function_arguments == {df.state_id}


def test_a_tuple_statement_matches_each_value_with_its_own_target(profiler):
    result = pscan(
        profiler,
        """\
        import pandas as pd
        df = pd.DataFrame({"a": [1.0, None]})
        def f(frame):
            return frame.dropna()
        def g(frame):
            return frame.head(1)
        x, y = f(df), g(df)
        """,
    )
    assert only(result, "x").value.shape == (1, 1) and only(result, "x").line_no == 7
    assert only(result, "y").value.equals(only(result, "df").value.head(1))


@pytest.mark.parametrize(
    "statement",
    ["df: pd.DataFrame = load()", "df = load()\ndf += load()", "try:\n    df = load()\nfinally:\n    pass"],
    ids=["annotated", "augmented", "try"],
)
def test_statements_the_parser_does_not_record_do_not_break_the_script(profiler, statement):
    result = pscan(
        profiler,
        "import pandas as pd\ndef load():\n    return pd.DataFrame({'a': [1]})\n" + statement + "\nafter = df.copy()\n",
    )
    assert only(result, "after").line_no == statement.count("\n") + 5


def test_returned_models_become_model_states_and_classes_are_dropped(profiler):
    from sklearn.linear_model import LogisticRegression

    result = pscan(
        profiler,
        """\
        from sklearn.linear_model import LogisticRegression
        def build():
            return LogisticRegression()
        def kind():
            return LogisticRegression
        model = build()
        model_class = kind()
        """,
    )
    # The class object's state leaves at the end of the scan; the instance has one per scope.
    assert {type(state.value) for state in result.get_models()} == {LogisticRegression}
    model = only(result, "model")
    assert model.training_dataset is None and model.parent == set() and model.func_stack == ("main",)
    assert model.parent_func_mapping.function_name == "build"


# ---------------------------------------------------------------- model hooks


SCRIPT_MODEL = """\
import pandas as pd
class Model:
    def __init__(self):
        self.fitted = False
    def fit(self, X, y=None):
        return self
    def predict(self, X):
        return X.iloc[:, 0]
    def evaluate(self, x, y=None):
        return 0.0
model = Model()
X_train = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]})
y_train = pd.Series([0, 1, 0])
X_test = pd.DataFrame({"a": [7, 8], "b": [9, 10]})
y_test = pd.Series([1, 0])
"""


@pytest.mark.parametrize(
    ("calls", "expected"),
    [
        ("model.fit(X_train, y_train)", ("X_train", "y_train", [], [])),
        ("model.fit(X_test, y_test)\nmodel.fit(X_train, y_train)", ("X_train", "y_train", [], [])),
        # Empty data has no state to reuse: the labels' new state is nameless, and leaves with the clean-up.
        ("empty = pd.Series([], dtype=float)\nmodel.fit(X_train, empty)", ("X_train", None, [], [])),
        ("model.fit(X_train)", ("X_train", None, [], [])),
        ("model.fit([1, 2], y_train)", (None, None, [], [])),
        # The labels are the stored one-column data of as many rows as the features.
        ("model.predict(X_test)\nmodel.predict(X_test)", (None, None, ["X_test"], ["y_test"])),
        # Evaluated twice on the same data and labels: one entry, so one test of them, as for predict.
        ("model.evaluate(X_test, y_test)\nmodel.evaluate(X_test, y_test)", (None, None, ["X_test"], ["y_test"])),
        ("model.evaluate([1], [2])", (None, None, [], [])),
    ],
    ids=["fit", "last fit wins", "empty labels", "no labels", "unsupported features", "predict twice",
         "evaluate twice", "evaluate unsupported"],
)
def test_model_hooks_attach_the_data_of_fit_predict_and_evaluate(profiler, calls, expected):
    result = pscan(profiler, SCRIPT_MODEL + calls + "\n")
    model = only(result, "model")

    def name(state):
        return None if state is None else state.state_name

    assert (
        name(model.training_dataset),
        name(model.training_labels),
        [name(state) for state in model.validation_dataset],
        [name(state) for state in model.validation_labels],
    ) == expected
    if model.training_dataset is not None:
        assert model.training_dataset.datastate_type == DataStateType.DATASET
    if model.training_labels is not None:
        assert model.training_labels.datastate_type == DataStateType.LABELS
    assert all(state.datastate_type == DataStateType.DATASET for state in model.validation_dataset)
    assert all(state.datastate_type == DataStateType.LABELS for state in model.validation_labels)
    # The hooked methods are not entered as ordinary calls: their parameters get no states.
    assert named(result, "X") == [] and named(result, "x") == []


def test_fit_on_an_object_without_predict_is_an_ordinary_call(profiler):
    result = pscan(
        profiler,
        """\
        import pandas as pd
        class Scaler:
            def fit(self, X, y=None):
                return self
        frame = pd.DataFrame({"a": [1]})
        Scaler().fit(frame)
        """,
    )
    assert only(result, "X").parent == {only(result, "frame")}


class _UserModel:
    frames: list = []

    def fit(self, X, y):
        return self

    def predict(self, X):
        _UserModel.frames.append(sys._getframe())
        return X


def test_predict_in_user_code_gives_a_model_without_a_state_a_state_of_its_own(profiler):
    features = pd.DataFrame({"a": [1, 2]})
    _UserModel.frames.clear()
    _UserModel().predict(features)
    (frame,) = _UserModel.frames
    profiler._handle_model_predict(frame)
    (model,) = profiler.scan_results.get_models()
    assert model.value is frame.f_locals["self"] and model.line_no == frame.f_lineno
    assert [state.value for state in model.validation_dataset] == [features]
    assert model.func_stack == profiler._create_func_stack(frame)
    library = ProfilerScannerImplementation(skip_module_paths={str(Path(__file__).parent)})
    library._handle_model_predict(frame)
    assert library.scan_results.get_models() == []
    assert library.scan_results.get_dataframes()[0].datastate_type == DataStateType.DATASET


# ---------------------------------------------------------------- the same findings as the trace-hook scanner


INLINE_SCRIPTS = {
    "functions": """\
import pandas as pd
def clean(data):
    out = data.dropna()
    return out
def split(frame):
    return frame.head(1), frame.tail(1)
df = pd.DataFrame({"a": [1.0, None, 3.0], "k": [1, 2, 3]})
cleaned = clean(df)
first, last = split(cleaned)
other = pd.DataFrame({"k": [1, 3], "b": [5, 6]})
merged = pd.merge(cleaned, other, on="k")
""",
    "model": """\
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
data = pd.DataFrame({"a": [0.0, 1, 2, 3, 4, 5, 6, 7], "b": [1.0, 0, 1, 0, 1, 0, 1, 0]})
labels = pd.Series([0, 1, 0, 1, 0, 1, 0, 1])
X_train, X_test, y_train, y_test = train_test_split(data, labels, test_size=0.5, random_state=0)
def train(features, target):
    model = LogisticRegression()
    model.fit(features, target)
    return model
model = train(X_train, y_train)
predictions = model.predict(X_test)
""",
    "nested": """\
import numpy as np
import pandas as pd
def inner(frame):
    scaled = frame * 2
    return scaled
def outer(frame):
    staged = inner(frame)
    return staged.dropna()
base = pd.DataFrame({"a": np.arange(4.0)})
final = outer(base)
values = final.to_numpy()
""",
}


def _parity_view(result) -> tuple[set, set]:
    """States and lineage as both scanners describe them: call-site hashes blanked and the trace-hook
    scanner's loop entries (the profile hook sees no loops) left out."""

    def where(state):
        return tuple(entry for entry in scope(state) if not _LOOP_ENTRY.search(entry))

    def ref(state):
        return None if state is None else (tuple(sorted(state.names)), state.line_no, where(state))

    states = set()
    for state in result.values:
        mapping = state.parent_func_mapping
        states.add(
            (
                type(state).__name__,
                *ref(state),
                state.state_name,
                mapping.function_name if mapping else None,
                tuple(sorted(ref(parent) for parent in state.parent)),
                str(getattr(state, "datastate_type", "")),
            )
        )
    models = {
        (
            ref(model),
            ref(model.training_dataset),
            ref(model.training_labels),
            tuple(ref(state) for state in model.validation_dataset),
            tuple(ref(state) for state in model.validation_labels),
        )
        for model in result.get_models()
    }
    return states, models


@pytest.mark.parametrize(
    "source",
    [*(path.read_text() for path in BENCH_SCRIPTS), *INLINE_SCRIPTS.values()],
    ids=[*(path.stem for path in BENCH_SCRIPTS), *INLINE_SCRIPTS],
)
def test_the_profiler_finds_what_the_tracer_finds(profiler, shared_scanner, monkeypatch, source):
    monkeypatch.setenv("OVIX_BENCH_SIZE", "0.01")
    # The trace-hook scanner names the values of a line when the next line starts; the statements
    # that edit data in place, which only line events see, are no steps of the profile hook's lineage.
    source += "\npass\n"
    monkeypatch.setattr(shared_scanner.tracer_scanner, "record_edits_in_place", False)
    traced = shared_scanner.tracer_scanner.scan(source, scan_globals={"__name__": "__main__"})
    assert traced.scan_errors is None
    profiled = profiler.scan(source, scan_globals={"__name__": "__main__"})
    assert _parity_view(profiled) == _parity_view(traced)
    assert profiled.imports == traced.imports


def test_a_project_file_is_parsed_once_and_traced_alike(profiler, shared_scanner, user_scripts, monkeypatch):
    monkeypatch.syspath_prepend(str(user_scripts))
    source = "import pandas as pd\nfrom parsed_once import helper\ndf = pd.DataFrame({'a': [1]})\nout = helper(df)\npass\n"
    traced = shared_scanner.tracer_scanner.scan(source, scan_globals={"__name__": "__main__"})
    profiled = profiler.scan(source, scan_globals={"__name__": "__main__"})
    assert _parity_view(profiled) == _parity_view(traced)
    assert scope(only(profiled, "frame")) == ("main", "helper,#")
    helper_file = str(user_scripts / "parsed_once.py")
    assert list(profiler.parser_dict) == [FrameConstants.SCRIPT_MARKER, helper_file]
