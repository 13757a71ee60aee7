from __future__ import annotations

import subprocess
import sys

import numpy as np
import pandas as pd


def _fresh_interpreter(code: str) -> str:
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.strip()


def test_star_import_binds_exactly_the_public_names():
    namespace: dict = {}
    exec("from ovix_vantrel.engine.entities.scanner import *", namespace)
    assert sorted(name for name in namespace if name != "__builtins__") == sorted(
        [
            "AbstractDataState", "AbstractAgentState", "ClassifierProtocol", "DataStateFactory", "DataStateType",
            "DataframeState", "FunctionMapping", "ModelDataset", "ModelState", "State", "AgentStateFactory",
            "UnstructuredState",
        ]
    )


def test_registries_start_with_pandas_and_numpy():
    from ovix_vantrel.engine.entities.scanner import DataStateFactory

    assert DataStateFactory.registered_types()[:3] == [pd.DataFrame, pd.Series, np.ndarray]


def test_importing_one_module_fills_both_registries():
    assert _fresh_interpreter(
        "import ovix_vantrel.engine.entities.scanner.base_state_objects\n"
        "from ovix_vantrel.engine.entities.scanner import AgentStateFactory, DataStateFactory\n"
        "import pandas, pydantic_ai, langgraph.graph\n"
        "print(len(DataStateFactory.registered_types()) >= 3, len(AgentStateFactory.registered_types()) == 2)"
    ) == "True True"


def test_the_entities_package_binds_nothing():
    assert _fresh_interpreter(
        "import ovix_vantrel.engine.entities as e\n"
        "print(sorted(n for n in vars(e) if not n.startswith('__')))"
    ) == "[]"
