"""The library's core chooses back-ends through the calculation registry only: no module of it imports
a back-end's package, at its top or inside a function."""

from pathlib import Path

import pytest

from tests.import_graph import named_imports

REPOSITORY = Path(__file__).resolve().parents[2]
BACK_END = "ovix_vantrel.spark"


def back_end_imports(package: Path, root: Path) -> dict:
    """The modules of ``package`` that name the back-end's package or one of its modules, with those names."""
    found = {}
    for module, targets in named_imports(package, root).items():
        named = sorted(target for target in targets if target == BACK_END or target.startswith(BACK_END + "."))
        if named:
            found[module] = named
    return found


def test_no_core_module_imports_the_spark_package():
    assert back_end_imports(REPOSITORY / "ovix_vantrel" / "core", REPOSITORY) == {}


@pytest.mark.parametrize("source, named", [
    ("import ovix_vantrel.spark.drift\n", "ovix_vantrel.spark.drift"),
    ("def f():\n    from ovix_vantrel.spark.metrics import bounds\n", "ovix_vantrel.spark.metrics"),
    ("from ovix_vantrel import spark\n", "ovix_vantrel.spark"),
    ("from ...spark.drift import columns\n", "ovix_vantrel.spark.drift"),
])
def test_every_form_of_the_import_is_found(tmp_path, source, named):
    scans = tmp_path / "ovix_vantrel" / "core" / "scans"
    scans.mkdir(parents=True)
    for folder in (scans.parent.parent, scans.parent, scans):
        (folder / "__init__.py").write_text("")
    (scans / "drift.py").write_text(source)
    found = back_end_imports(tmp_path / "ovix_vantrel" / "core", tmp_path)
    assert named in found["ovix_vantrel.core.scans.drift"]
