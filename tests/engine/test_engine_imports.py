"""The engine's modules import one another without a circle: each can be read, loaded and changed
knowing only what it imports, and the scanner uses the engine's helpers without their using it back."""

from pathlib import Path

import pytest

from tests.import_graph import circles, package_imports

REPOSITORY = Path(__file__).resolve().parents[2]
ENGINE = REPOSITORY / "ovix_vantrel" / "engine"
SCANNER = "ovix_vantrel.engine.implementations.scanner"
UTILS = "ovix_vantrel.engine.utils"


def test_the_engine_has_no_import_circle():
    imports = package_imports(ENGINE, REPOSITORY)
    # What the check reads: the scanner's store draws its graphs with the helpers' lineage builder.
    assert UTILS in imports[f"{SCANNER}.scan_results"]
    assert circles(imports) == []


def test_the_engine_helpers_import_nothing_of_the_scanner():
    imports = package_imports(ENGINE, REPOSITORY)
    reaching = {name: sorted(target for target in targets if target.startswith(SCANNER))
                for name, targets in imports.items() if name == UTILS or name.startswith(UTILS + ".")}
    assert {name: targets for name, targets in reaching.items() if targets} == {}


@pytest.mark.parametrize("sources, expected", [
    # Put off into a function or behind a type check, an import still closes a circle.
    ({"a": "from top.b import x\n", "b": "def f():\n    from top.a import y\n"}, [["top.a", "top.b"]]),
    ({"a": "import top.b\n", "b": "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    import top.c\n",
      "c": "from top import a\n"}, [["top.a", "top.b", "top.c"]]),
    # A name taken from a package runs the package's own module, which may import back.
    ({"__init__": "from top.a import x\n", "a": "from top.b import y\n", "b": "from top import c\n", "c": ""},
     [["top", "top.a", "top.b"]]),
    # Imports that only go one way make no circle.
    ({"a": "from top.b import x\nfrom top.c import y\n", "b": "from top.c import z\n", "c": "import os\n"}, []),
])
def test_an_import_circle_is_found(tmp_path, sources, expected):
    package = tmp_path / "top"
    package.mkdir()
    (package / "__init__.py").write_text("")
    for name, source in sources.items():
        (package / f"{name}.py").write_text(source)
    assert circles(package_imports(package, tmp_path)) == expected
