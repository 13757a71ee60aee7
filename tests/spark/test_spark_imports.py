"""The Spark package's modules import one another without a circle: each module's imports, at its top
and inside its functions alike, lead only to modules that never lead back to it."""

from pathlib import Path

from tests.import_graph import circles, package_imports

REPOSITORY = Path(__file__).resolve().parents[2]
PACKAGE = REPOSITORY / "ovix_vantrel" / "spark"


def test_the_spark_modules_import_one_another_without_a_circle():
    imports = package_imports(PACKAGE, REPOSITORY)
    assert "ovix_vantrel.spark.drift" in imports["ovix_vantrel.spark.calculation_handlers"]
    assert circles(imports) == []


def test_an_import_back_inside_a_function_makes_a_circle(tmp_path):
    # What the check is for: an import put off into a function still closes a circle.
    package = tmp_path / "top" / "spark"
    (package / "inner").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "inner" / "__init__.py").write_text("from top.spark.inner.low import value\n")
    (package / "inner" / "low.py").write_text("def value():\n    from top.spark.handlers import handler\n")
    (package / "handlers.py").write_text("from .inner import value\n\n\ndef handler():\n    pass\n")
    assert circles(package_imports(package, tmp_path)) == [
        ["top.spark.handlers", "top.spark.inner", "top.spark.inner.low"]]
