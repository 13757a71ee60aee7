from __future__ import annotations

import subprocess
import sys
import textwrap

import astroid
import pytest
from astroid import nodes

from ovix_vantrel.engine.implementations.scanner.ast_parser import AstParser


def parsed(source: str) -> AstParser:
    parser = AstParser()
    parser.parse_source(textwrap.dedent(source))
    return parser


def statement(source: str) -> nodes.NodeNG:
    return astroid.extract_node(textwrap.dedent(source))


OWNERSHIP_SOURCE = """\
a = f(x); b = g(a)
def one(x): return x + 1
def multi(x):
    y = x
    return y
class Holder:
    attr = 1
    def method(self):
        def inner():
            return 2
        return inner
while ready:
    n: int = 3
    n += 1
"""


@pytest.mark.parametrize(
    ("line", "owner_text", "func_name"),
    [
        (1, "b = g(a)", "main"),  # the last statement of a line owns it
        (2, "return x + 1", "one"),  # a one-line function's body takes its def line
        (3, None, "multi"),  # a def line belongs to the function itself
        (4, "y = x", "multi"),
        (7, "attr = 1", "main"),  # a class body is no function
        (10, "return 2", "inner"),
        (11, "return inner", "method"),
        (12, None, "main"),  # a while header is not a captured statement
        (13, "n = 3", "main"),  # an annotated assignment binds as a plain one
        (14, None, "main"),  # augmented assignment claims nothing
        (99, None, "main"),
    ],
)
def test_line_ownership_and_function_names(line, owner_text, func_name):
    parser = parsed(OWNERSHIP_SOURCE)
    owner = parser.line_mappings.get(line)
    if owner_text is None:
        assert owner is None or isinstance(owner, nodes.FunctionDef)
    else:
        assert owner.as_string() == owner_text
    assert parser.get_func_name(line) == func_name


def test_index_read_of_absent_line_inserts_none_while_get_does_not():
    parser = parsed("x = 1\n")
    assert parser.line_mappings.get(50) is None and 50 not in parser.line_mappings
    assert parser.line_mappings[50] is None and 50 in parser.line_mappings


@pytest.mark.parametrize(
    ("source", "expected_parents", "expected_names"),
    [
        ("x = 5", {}, ["x"]),
        ("a, b = f(x)", {"f": {"f"}, "x": {"f"}}, ["a", "b"]),
        ("a = b = load(p)", {"load": {"load"}, "p": {"load"}}, ["a", "b"]),
        ("self.model = Model(cfg)", {"Model": {"Model"}, "cfg": {"Model"}}, ["model"]),
        ("df[col] = df[col].fillna(0)", {"df": {"df[col].fillna"}, "col": {"df[col].fillna"}}, [""]),
        ("y = df.groupby(key).sum()", {"df": {"df.groupby"}, "key": {"df.groupby"}}, ["y"]),
        ("z = f(a) + g(k=b)", {"f": {"f"}, "a": {"f"}, "g": {"g"}, "b": {"b"}}, ["z"]),
        ("y = f(df) + g(df)", {"f": {"f"}, "df": {"f", "g"}, "g": {"g"}}, ["y"]),
        ("x = y", {"y": {"y"}}, ["x"]),
        ("return model.predict(X)", {"model": {"model.predict"}, "X": {"model.predict"}}, ["anon_return"]),
        ("for batch in loader.iter_batches(n): pass", {"loader": {"loader.iter_batches"}, "n": {"loader.iter_batches"}}, ["loader"]),
        ("df.dropna(inplace=True)", {"df": {"df.dropna"}}, ["anon_return"]),
    ],
)
def test_parse_node_info(source, expected_parents, expected_names):
    node = astroid.parse(source if not source.startswith("return") else f"def f():\n    {source}").body[0]
    if isinstance(node, nodes.FunctionDef):
        node = node.body[0]
    parents, names = AstParser().parse_node_info(node)
    assert dict(parents) == expected_parents
    assert names == expected_names


def test_parent_info_keeps_first_seen_order_and_call_nodes_name_their_object():
    parents, _ = AstParser().parse_node_info(statement("y = f(df) + g(df)"))
    assert list(parents) == ["f", "df", "g"]
    parents, names = AstParser().parse_node_info(statement("df.dropna(inplace=True)"))
    assert names == ["df"] and parents["df"] == {"df.dropna"}


@pytest.mark.parametrize(
    ("source", "expected"),
    [
        ("x, y = foo(a), bar(b)", [("x", "foo(a)"), ("y", "bar(b)")]),
        ("(a, b), c = (f(), g()), h()", [("a", "f()"), ("b", "g()"), ("c", "h()")]),
        ("(a, b), c = p, h()", [("(a, b)", "p"), ("c", "h()")]),
        ("(a, b), c = (f(), g(), k()), h()", [("(a, b)", "(f(), g(), k())"), ("c", "h()")]),
        ("a, b = c, d = f(), g()", [("a", "f()"), ("b", "g()")]),
        ("() = ()", []),
    ],
)
def test_split_tuple_return_follows_targets_left_to_right(source, expected):
    node = statement(source)
    assert AstParser.is_tuple_return(node)
    parts = AstParser.split_tuple_return(node)
    assert [(part.targets[0].as_string(), part.value.as_string()) for part in parts] == expected
    assert all(part.parent is node.parent for part in parts)


@pytest.mark.parametrize("source", ["x, y = foo()", "x, y, z = 1, 2", "[a, b] = f(), g()", "x = f()"])
def test_not_a_tuple_return(source):
    assert not AstParser.is_tuple_return(statement(source))


@pytest.mark.parametrize(
    ("source", "expected"),
    [
        ("x = [v for v in y]", True),
        ("x = (v for v in y)", True),
        ("x = {v for v in y}", True),
        ("x = {k: v for k, v in y}", True),
        ("x = lambda v: v", True),
        ("x = list(v for v in y)", False),
        ("x: list = [v for v in y]", False),
        ("[v for v in y]", False),
    ],
)
def test_is_list_comprehension(source, expected):
    assert AstParser.is_list_comprehension(statement(source)) is expected


def test_get_imports_finds_nested_imports_in_reverse_order():
    source = "import a\nimport b\ndef f():\n    from c import d\n"
    assert AstParser.get_imports(source).splitlines() == ["from c import d", "import b", "import a"]
    assert AstParser.get_imports("x = 1\n") == ""


LOOP_SOURCE = """\
def f():
    while c:
        for i, (j, k) in pairs:
            x = i
for outer in a:
    def g():
        y = 1
    for inner in b:
        z = 2
"""


def test_enclosing_loops_stop_at_functions_only_for_the_full_list():
    parser = parsed(LOOP_SOURCE)
    inner_statement = parser.line_mappings[4]
    assert isinstance(AstParser.find_enclosing_loop_astroid(inner_statement), nodes.For)
    assert [loop.lineno for loop in AstParser.find_all_enclosing_loop_astroid(inner_statement)] == [3, 2]
    in_function_in_loop = parser.line_mappings[7]
    assert AstParser.find_enclosing_loop_astroid(in_function_in_loop).lineno == 5
    assert AstParser.find_all_enclosing_loop_astroid(in_function_in_loop) == []
    assert AstParser.find_all_enclosing_loop_astroid(None) == []


def test_loop_variables_cover_nested_loops():
    module = astroid.parse(LOOP_SOURCE)
    while_loop = module.body[0].body[0]
    assert AstParser.get_loop_iterated_variables(while_loop) == {("i", 3), ("j", 3), ("k", 3)}
    assert AstParser.get_loop_iterated_variables(module.body[1]) == {("outer", 5), ("inner", 8)}
    assert AstParser.get_loop_iterated_variables(statement("for self.x in a: pass")) == set()


@pytest.mark.parametrize(
    ("source", "expected"),
    [
        ("df2 = merge(df, other, how=mode, **kw)", ["df", "other", "mode", "kw"]),
        ("f(*rows)", []),
        ("f(g(a), b)", ["b", "a"]),
        ("f(a, a)", ["a", "a"]),
        ("df.merge(other)", ["other"]),
        ("x = 1", []),
    ],
)
def test_get_function_inputs(source, expected):
    assert AstParser.get_function_inputs(statement(source)) == expected


ESTIMATOR_SOURCE = """\
from sklearn.base import BaseEstimator, ClassifierMixin
from collections import *
class Majority(ClassifierMixin, BaseEstimator):
    def fit(self, X, y):
        self.value_ = y.mode()[0]
        return self
model = Majority().fit(frame, frame["y"])
"""


@pytest.mark.parametrize("source", [ESTIMATOR_SOURCE, OWNERSHIP_SOURCE])
def test_parsing_infers_nothing_and_indexes_as_a_full_parse_does(source):
    before = set(astroid.MANAGER.astroid_cache)
    parser = parsed(source)
    assert set(astroid.MANAGER.astroid_cache) == before  # no module of the script's imports was built
    AstParser.get_imports(source)
    assert set(astroid.MANAGER.astroid_cache) == before
    full = astroid.parse(source)
    expected = {node.lineno: node.as_string() for node in full.nodes_of_class(AstParser.NODE_TYPES_TO_CAPTURE)}
    for line, text in expected.items():
        assert parser.line_mappings[line].as_string() == text


def test_a_scanned_script_with_a_syntax_error_is_refused_naming_its_file(tmp_path):
    from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner

    script = tmp_path / "train.py"
    with pytest.raises(SyntaxError) as raised:
        DebuggerCodeScanner().scan_code("import pandas as pd\nframe = pd.DataFrame(\n",
                                        scan_globals={"__file__": str(script)})
    assert str(raised.value) == "'(' was never closed (train.py, line 2)"
    assert raised.value.filename == str(script)


@pytest.mark.parametrize(("source", "edited", "readers"), [
    ('df.loc[df["a"] > 0, "b"] = other["b"] * k', ("df",), ("other", "k")),
    ("df.iat[0, 1] = 3", ("df",), ()),
    ('df["a"] += df["b"]', ("df",), ()),
    ('del df["a"]', ("df",), ()),
    ('df.columns = ["a", "b"]', ("df",), ()),
    ("x.at[1, 'a'], y = f(z), 2", ("x",), ("f", "z")),
    ("df.fillna(fill, inplace=True)", ("df",), ("fill",)),
    ("df.update(fresh)", ("df",), ("fresh",)),
    ('ids = df.pop("id")', ("df",), ()),
    ("arr.sort()", ("arr",), ()),
    # A binding, a copy, a call that returns a new frame, a class's own attribute: no edit.
    ("df = df.assign(a=1)", None, None),
    ("df.fillna(0, inplace=False)", None, None),
    ("self.model = Model()", None, None),
    ("total += 1", None, None),
])
def test_statements_that_edit_data_in_place(source, edited, readers):
    edit = parsed(source).in_place_edits.get(1)
    found = None if edit is None else (edit.edited, edit.readers)
    assert found == (None if edited is None else (edited, readers))


def test_every_line_of_an_edit_over_several_lines_names_the_edit():
    parser = parsed('x = 1\ndf.loc[\n    mask, "a"\n] = 0\n')
    assert {line: edit.first_line for line, edit in parser.in_place_edits.items()} == {2: 2, 3: 2, 4: 2}


_PARSE_UNDER_A_MEMORY_LIMIT = """
import resource
from ovix_vantrel.engine.implementations.scanner.ast_parser import parse_syntax
source = "".join(f"x{i} = {i}\\n" for i in range(300_000))
size = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 200 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    parse_syntax(source)
except MemoryError as error:
    print(type(error).__name__, error)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the process's size is read from /proc")
def test_a_parse_that_runs_out_of_memory_says_so():
    # In a process of its own: only it runs under the lowered limit.
    done = subprocess.run([sys.executable, "-c", _PARSE_UNDER_A_MEMORY_LIMIT], capture_output=True, text=True,
                          timeout=600)
    characters = len("".join(f"x{i} = {i}\n" for i in range(300_000)))
    assert done.stdout == (f"MemoryError Parsing Python code failed: the parser ran out of memory on {characters:,} "
                           "characters of code; a script this size needs more memory than this process may use\n"), \
        done.stderr
