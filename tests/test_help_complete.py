"""help() of the classes a newcomer builds by hand names and explains every parameter they take."""

import importlib
import inspect
import re
from pathlib import Path

import pytest

from ovix_vantrel.core.models import Model
from ovix_vantrel.engine.anomaly_detection.data_firewall.data_firewall import DataFirewall
from ovix_vantrel.engine.anomaly_detection.data_firewall.data_guardian import ThresholdGuardian


@pytest.mark.parametrize("documented, signature_of", [
    (Model, Model.__init__),
    (DataFirewall, DataFirewall.__init__),
    (ThresholdGuardian.apply_recommendations, ThresholdGuardian.apply_recommendations),
])
def test_help_explains_every_parameter(documented, signature_of):
    text = inspect.getdoc(documented)
    parameters = [name for name in inspect.signature(signature_of).parameters if name != "self"]
    # Each parameter named where its meaning is given, not only in the signature.
    assert all(f"{name}:" in text or f"``{name}``" in text for name in parameters), (parameters, text)


def _small_dataset():
    import pandas as pd

    from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder

    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": ["x", "y", "x", "y"], "y": [0, 1, 0, 1]})
    return SimpleDatasetBuilder.datasets(training_features=frame, label="y", cat_col=["b"], cont_col=["a"],
                                         name="small")


def _readme_entry_points():
    from ovix_vantrel.core import projects
    from ovix_vantrel.core.datasets.builders import BiasDatasetBuilder, SimpleDatasetBuilder
    from ovix_vantrel.core.snapshots.snapshots import Snapshot
    from ovix_vantrel.core.utils import load_sample
    from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner
    from ovix_vantrel.engine.rca.data_diff.chain_differential import ChainDifferential
    from ovix_vantrel.engine.rca.data_diff.detailed_comparison_logic import DetailedComparisonLogic
    from ovix_vantrel.engine.rca.data_diff.helpers_differential import get_model_chains

    dataset = _small_dataset()
    return [
        ("dataset.filter", dataset.filter), ("dataset.filter_count", dataset.filter_count),
        ("projects.open", projects.open), ("projects.get_all_projects", projects.get_all_projects),
        ("BiasDatasetBuilder.datasets", BiasDatasetBuilder.datasets),
        ("SimpleDatasetBuilder.datasets", SimpleDatasetBuilder.datasets),
        ("Snapshot.scan_drift_metrics", Snapshot.scan_drift_metrics), ("Snapshot.get_all_scans", Snapshot.get_all_scans),
        ("Snapshot.get_validator", Snapshot.get_validator), ("load_sample", load_sample),
        ("DebuggerCodeScanner.scan_code", DebuggerCodeScanner().scan_code), ("get_model_chains", get_model_chains),
        ("ChainDifferential.run_full_chain_analysis", ChainDifferential.run_full_chain_analysis),
        ("DetailedComparisonLogic.make_decisions", DetailedComparisonLogic.make_decisions),
        ("DataFirewall.run_all_from_config", DataFirewall.run_all_from_config),
    ]


def test_help_of_each_method_a_readme_example_calls_is_that_methods_own_page():
    import pydoc

    missing = {}
    for shown, method in _readme_entry_points():
        page = pydoc.render_doc(method, renderer=pydoc.plaintext)
        name = shown.rsplit(".", 1)[-1]
        # A page of the method: its name and signature first, then words of its own, not a class's page.
        headline = page.splitlines()[2] if len(page.splitlines()) > 2 else ""
        if name not in headline or "class " in headline or not (inspect.getdoc(method) or "").strip():
            missing[shown] = page[:300]
    assert not missing, missing


README = Path(__file__).resolve().parents[1] / "README.md"


def _readme_imports():
    """Every class and function the README's snippets import from the package, by its shown name."""
    imported = re.findall(r"^from (ovix_vantrel[\w.]*) import \(?([\w, \n]+?)\)?$", README.read_text(), re.M)
    names = {(module, name) for module, listed in imported for name in re.split(r"[,\s]+", listed) if name}
    found = []
    for module, name in sorted(names):
        package = importlib.import_module(module)
        # `from package import module` imports the module, which the package need not hold yet.
        value = getattr(package, name) if hasattr(package, name) else importlib.import_module(f"{module}.{name}")
        if not inspect.ismodule(value):
            found.append(pytest.param(value, id=name))
    return found


def _parameters(value):
    """The parameters a caller passes: a class's are its constructor's."""
    if inspect.isclass(value) and issubclass(value, BaseException):
        return []
    return [name for name, parameter in inspect.signature(value).parameters.items()
            if parameter.kind not in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD)]


@pytest.mark.parametrize("value", _readme_imports())
def test_help_of_each_class_and_function_the_readme_imports_is_its_own_and_explains_each_parameter(value):
    own = value.__dict__.get("__doc__") if inspect.isclass(value) else value.__doc__
    text = inspect.cleandoc(own or "")
    # A page of its own: not a base class's text, nor the signature a dataclass writes in its place.
    assert text and not text.startswith(f"{value.__name__}("), text
    unexplained = [name for name in _parameters(value) if not re.search(rf"\b{name}\b", text)]
    assert not unexplained, (unexplained, text)
