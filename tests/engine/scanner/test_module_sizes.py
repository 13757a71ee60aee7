"""The scanner's rooms stay small enough to read whole: no module of the package over 600 lines and no
class over 500, so that a change to one job of the tracer means reading that job alone."""

import ast
from pathlib import Path

import pytest

import ovix_vantrel.engine.implementations.scanner as scanner_package

MAX_MODULE_LINES = 600
MAX_CLASS_LINES = 500
MODULES = sorted(Path(scanner_package.__file__).parent.glob("*.py"))


def _classes(tree: ast.AST):
    return [node for node in ast.walk(tree) if isinstance(node, ast.ClassDef)]


@pytest.mark.parametrize("module", MODULES, ids=[module.name for module in MODULES])
def test_no_scanner_module_or_class_is_too_long_to_read_whole(module):
    source = module.read_text(encoding="utf-8")
    assert len(source.splitlines()) <= MAX_MODULE_LINES
    too_long = {node.name: node.end_lineno - node.lineno + 1 for node in _classes(ast.parse(source))
                if node.end_lineno - node.lineno + 1 > MAX_CLASS_LINES}
    assert too_long == {}


def test_the_package_holds_the_tracer_and_its_parts():
    # A glob that found nothing would pass every size check above.
    names = {module.stem for module in MODULES}
    assert {"tracer_scanner", "call_stacks", "line_facts", "edit_steps", "return_states", "state_parents",
            "value_kinds", "dispatch"} <= names
