from __future__ import annotations

import importlib
import logging
import subprocess
import sys

import pytest

from ovix_vantrel.engine.interfaces.db import StorageTestLogs
from ovix_vantrel.engine.interfaces.ovix_tests.base_test import OvixV2Test
from ovix_vantrel.engine.interfaces.rca import AbstractRCARecommender, AbstractRCARunner
from ovix_vantrel.engine.interfaces.runners import AbstractRunner, ContextAwareAbstractRunner
from ovix_vantrel.engine.interfaces.scanner import AbstractCodeScanner, AbstractCodeTracer
from ovix_vantrel.engine.interfaces.test_recommenders import BaseTestRecommender

RECOMMENDER_LOGGER = "ovix_vantrel.engine.interfaces.test_recommenders.base_test_recommender"


@pytest.mark.parametrize(
    "interface",
    [
        AbstractCodeScanner, AbstractCodeTracer, StorageTestLogs, AbstractRCARecommender, AbstractRCARunner,
        AbstractRunner, ContextAwareAbstractRunner, OvixV2Test, BaseTestRecommender,
    ],
)
def test_interfaces_cannot_be_instantiated(interface):
    with pytest.raises(TypeError):
        interface(object()) if interface is BaseTestRecommender else interface()


@pytest.mark.parametrize(
    ("base", "members"),
    [
        (StorageTestLogs, {"store": lambda self, test_results: None}),  # get is missing
        (OvixV2Test, {"name": "t"}),
        (ContextAwareAbstractRunner, {}),
        (AbstractRunner, {}),
    ],
)
def test_a_subclass_missing_an_operation_cannot_be_instantiated(base, members):
    with pytest.raises(TypeError):
        type("Incomplete", (base,), members)()


def test_storage_with_both_operations_can_be_built():
    class Memory(StorageTestLogs):
        def store(self, test_results):
            return None

        def get(self, *args, **kwargs):
            return []

    assert Memory().get(run_id="x") == []


def test_rca_runner_runs_on_the_class():
    calls = []

    class Runner(AbstractRCARunner):
        @classmethod
        def run(cls, rca_config, test_context, code_scanner_result, logs_storage=None):
            calls.append((cls, rca_config, test_context, code_scanner_result, logs_storage))
            return "results"

    assert Runner.run(rca_config="c", test_context="t", code_scanner_result="r") == "results"
    assert calls == [(Runner, "c", "t", "r", None)]


class Recommender(BaseTestRecommender):
    def recommend(self, state, target_state=None):
        return [state, target_state]


@pytest.mark.parametrize("logger_argument", ["absent", None])
def test_recommender_without_a_logger_uses_the_shared_info_logger(logger_argument):
    pool = object()
    shared = logging.getLogger(RECOMMENDER_LOGGER)
    shared.setLevel(logging.WARNING)
    recommender = Recommender(pool) if logger_argument == "absent" else Recommender(pool, logger_argument)
    assert recommender.logger is shared and shared.level == logging.INFO
    assert recommender.test_pool_config is pool
    assert Recommender(pool).logger is recommender.logger
    assert recommender.recommend("state") == ["state", None]


def test_recommender_keeps_a_given_logger_and_its_level():
    own = logging.getLogger("tests.own-recommender-logger")
    own.setLevel(logging.DEBUG)
    recommender = Recommender(object(), own)
    assert recommender.logger is own and own.level == logging.DEBUG


def test_unassigned_class_attributes_fail_only_when_read():
    recommender = Recommender(object())
    with pytest.raises(AttributeError):
        recommender.input_state_type


@pytest.mark.parametrize(
    ("package", "names"),
    [
        ("ovix_vantrel.engine.interfaces.scanner", ["AbstractCodeScanner", "AbstractCodeScannerResult", "AbstractCodeTracer", "ScanExceptionDict"]),
        ("ovix_vantrel.engine.interfaces.db", ["StorageTestLogs"]),
        ("ovix_vantrel.engine.interfaces.rca", ["AbstractRCARecommender", "AbstractRCARunner"]),
        ("ovix_vantrel.engine.interfaces.runners", ["AbstractRunner", "ContextAwareAbstractRunner"]),
        ("ovix_vantrel.engine.interfaces.test_recommenders", ["BaseTestRecommender"]),
    ],
)
def test_package_exports(package, names):
    namespace: dict = {}
    exec(f"from {package} import *", namespace)
    assert sorted(name for name in namespace if name != "__builtins__") == sorted(names)
    assert importlib.import_module(package).__all__ == names


@pytest.mark.parametrize("package", ["ovix_vantrel.engine.interfaces", "ovix_vantrel.engine.interfaces.ovix_tests"])
def test_empty_initialisers_bind_nothing(package):
    code = f"ns = {{}}\nexec('from {package} import *', ns)\nprint(sorted(n for n in ns if n != '__builtins__'))"
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.strip() == "[]"


def test_built_in_test_is_imported_from_its_module_only():
    with pytest.raises(ImportError):
        exec("from ovix_vantrel.engine.interfaces.ovix_tests import OvixV2Test", {})
    assert "ovix_vantrel.engine.interfaces.ovix_tests.base_test" in sys.modules
