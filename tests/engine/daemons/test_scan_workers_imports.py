"""The scan workers' modules keep to the process that runs them: a worker's code cannot reach the
daemon's or the fork server's, nor these each other's, and no import of theirs leads back to them
through the daemon's other modules."""

import ast
from pathlib import Path

import pytest

from tests.import_graph import circles, package_imports

REPOSITORY = Path(__file__).resolve().parents[3]
DAEMONS = REPOSITORY / "ovix_vantrel" / "engine" / "daemons"
PACKAGE = "ovix_vantrel.engine.daemons.scan_workers"
# The process each module runs in; `common` is every side's, and the package joins the sides.
SIDES = {"worker": "worker", "fork_server": "fork server", "handles": "daemon", "replies": "daemon",
         "answering": "daemon", "queueing": "daemon", "server_watch": "daemon", "relay": "daemon", "common": None}


def _crossings(imports: dict, package: str) -> list:
    """The imports by which one side's module names another side's, or the shared module a side's."""
    found = []
    for name, targets in imports.items():
        module = name.removeprefix(package + ".")
        if name == package or module not in SIDES:
            continue
        for target in sorted(targets):
            other = target.removeprefix(package + ".")
            if other in SIDES and SIDES[other] is not None and SIDES[other] != SIDES[module]:
                found.append((module, other))
            elif target == package:  # the package imports every side
                found.append((module, "__init__"))
    return found


def test_the_scan_workers_modules_import_no_other_side_and_no_circle():
    imports = package_imports(DAEMONS, REPOSITORY)
    modules = {name.removeprefix(PACKAGE + ".") for name in imports if name.startswith(PACKAGE + ".")}
    assert modules == set(SIDES)
    # What the check reads: the daemon's side reaches its handles, and the worker what they share.
    assert f"{PACKAGE}.handles" in imports[f"{PACKAGE}.relay"]
    assert f"{PACKAGE}.common" in imports[f"{PACKAGE}.worker"]
    assert _crossings(imports, PACKAGE) == []
    # What every side shares leans on none of the daemon's modules.
    assert imports[f"{PACKAGE}.common"] == set()
    assert [group for group in circles(imports) if any(name.startswith(PACKAGE) for name in group)] == []


@pytest.mark.parametrize("module, source, crossings", [
    # Put off into a function, an import still crosses.
    ("worker", "def serve():\n    from top.workers.relay import ScanWorkers\n", [("worker", "relay")]),
    ("common", "from top.workers.handles import Worker\n", [("common", "handles")]),
    ("handles", "import top.workers\n", [("handles", "__init__")]),
    # A module named from the package runs the package, which imports every side.
    ("fork_server", "from top.workers import worker\n", [("fork_server", "__init__"), ("fork_server", "worker")]),
])
def test_an_import_of_another_side_is_found(tmp_path, module, source, crossings):
    package = tmp_path / "top" / "workers"
    package.mkdir(parents=True)
    (tmp_path / "top" / "__init__.py").write_text("")
    (package / "__init__.py").write_text("from top.workers import relay, worker\n")
    for name in SIDES:
        (package / f"{name}.py").write_text("from top.workers.common import shared\n" if name != "common" else "")
    (package / "replies.py").write_text("from top.workers.handles import Worker\n")  # the same side: allowed
    (package / f"{module}.py").write_text(source)
    assert _crossings(package_imports(tmp_path / "top", tmp_path), "top.workers") == crossings


def _private_names_used(source: str, project: str) -> list:
    """The underscore names a module takes from another module of the `project` package: imported by
    name, or read as an attribute of a module it imported (`utils._own_stdout`)."""
    tree = ast.parse(source)
    modules = set()
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and (node.module or "").startswith(project + "."):
            for alias in node.names:
                if alias.name.startswith("_"):
                    found.append((node.module, alias.name))
                else:
                    modules.add(alias.asname or alias.name)
        elif isinstance(node, ast.Import):
            modules.update(alias.asname or alias.name.split(".")[0] for alias in node.names
                           if alias.name.startswith(project + "."))
    for node in ast.walk(tree):
        if (isinstance(node, ast.Attribute) and node.attr.startswith("_") and not node.attr.startswith("__")
                and isinstance(node.value, ast.Name) and node.value.id in modules):
            found.append((node.value.id, node.attr))
    return sorted(set(found))


def test_the_scan_workers_modules_share_only_public_names():
    package = DAEMONS / "scan_workers"
    assert {path.stem: _private_names_used(path.read_text(), "ovix_vantrel") for path in sorted(package.glob("*.py"))} == {
        path.stem: [] for path in sorted(package.glob("*.py"))}


@pytest.mark.parametrize("source, found", [
    ("from top.workers.common import _PID, Action\n", [("top.workers.common", "_PID")]),
    ("from top.daemons import utils as daemon_utils\ndaemon_utils._own_stdout = None\n",
     [("daemon_utils", "_own_stdout")]),
    ("from top.workers import worker\nworker._worker_main(1)\n", [("worker", "_worker_main")]),
    # A module's own private names, and the dunder names of any, are its to use.
    ("import os\n_floor = 3\nclass Loop:\n    def f(self):\n        return self._floor, os.__name__\n", []),
    # The standard library's own underscore names are public there.
    ("import os\nos._exit(0)\n", []),
])
def test_a_private_name_taken_from_another_module_is_found(source, found):
    assert _private_names_used(source, "top") == found
