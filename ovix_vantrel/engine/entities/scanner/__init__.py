"""The engine's state model: states of scanned objects and the registries that make them.

Importing this package loads the concrete data and agent states, which fills both registries.
"""

from ovix_vantrel.engine.entities.scanner._quiet_models import without_pydantic_plugins

with without_pydantic_plugins():
    from ovix_vantrel.engine.entities.scanner.agentstate_factory import AgentStateFactory
    from ovix_vantrel.engine.entities.scanner.base_state_objects import (
        AbstractAgentState,
        AbstractDataState,
        ClassifierProtocol,
        DataStateType,
        FunctionMapping,
        ModelDataset,
        ModelState,
        State,
        UnstructuredState,
    )
    from ovix_vantrel.engine.entities.scanner.datastate_factory import DataStateFactory
    from ovix_vantrel.engine.entities.scanner.datastate_objects import DataframeState

    import ovix_vantrel.engine.entities.scanner.datastate_objects as _  # noqa: E402,F401  (registrations)
    import ovix_vantrel.engine.entities.scanner.agentstate_objects as _  # noqa: E402,F401,F811  (registrations)

__all__ = [
    "AbstractDataState",
    "AbstractAgentState",
    "ClassifierProtocol",
    "DataStateFactory",
    "DataStateType",
    "DataframeState",
    "FunctionMapping",
    "ModelDataset",
    "ModelState",
    "State",
    "AgentStateFactory",
    "UnstructuredState",
]
