"""The Spark package's modules import one another without a circle: each module's imports, at its top
and inside its functions alike, lead only to modules that never lead back to it."""

import ast
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parents[2]
PACKAGE = REPOSITORY / "ovix_vantrel" / "spark"


def _module_name(path: Path, root: Path) -> str:
    parts = list(path.relative_to(root).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def _imports(package: Path) -> dict:
    """Per module of ``package``, the modules of the package it names in an import statement (a name
    imported from a package counts as its submodule where there is one)."""
    paths = {_module_name(path, package.parent.parent): path for path in package.rglob("*.py")}
    found = {}
    for name, path in paths.items():
        here = name if path.name == "__init__.py" else name.rpartition(".")[0]
        targets = set()
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                targets.update(alias.name for alias in node.names)
            elif isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    anchor = here.split(".")[: len(here.split(".")) - node.level + 1]
                    base = ".".join([*anchor, *([node.module] if node.module else [])])
                targets.add(base)
                targets.update(f"{base}.{alias.name}" for alias in node.names)
        found[name] = {target for target in targets if target in paths and target != name}
    return found


def _circles(imports: dict) -> list:
    """The groups of modules that reach one another through their imports."""
    reach = {}
    for start in imports:
        seen, stack = set(), [start]
        while stack:
            for target in imports[stack.pop()]:
                if target not in seen:
                    seen.add(target)
                    stack.append(target)
        reach[start] = seen
    groups = {frozenset({name, *[other for other in reach[name] if name in reach[other]]}) for name in reach}
    return sorted(sorted(group) for group in groups if len(group) > 1)


def test_the_spark_modules_import_one_another_without_a_circle():
    imports = _imports(PACKAGE)
    assert "ovix_vantrel.spark.drift" in imports["ovix_vantrel.spark.calculation_handlers"]
    assert _circles(imports) == []


def test_an_import_back_inside_a_function_makes_a_circle(tmp_path):
    # What the check is for: an import put off into a function still closes a circle.
    package = tmp_path / "top" / "spark"
    (package / "inner").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "inner" / "__init__.py").write_text("from top.spark.inner.low import value\n")
    (package / "inner" / "low.py").write_text("def value():\n    from top.spark.handlers import handler\n")
    (package / "handlers.py").write_text("from .inner import value\n\n\ndef handler():\n    pass\n")
    assert _circles(_imports(package)) == [["top.spark.handlers", "top.spark.inner", "top.spark.inner.low"]]
