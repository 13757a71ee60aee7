"""Agent states of each LLM agent library a scanned script may use.

Each library's state is registered once the process has loaded that library, so that the
scanner itself loads none of them.
"""

from __future__ import annotations

import importlib
import inspect
from typing import Any, Optional

from ovix_vantrel.engine.entities.scanner.agentstate_factory import AgentStateFactory
from ovix_vantrel.engine.entities.scanner.base_state_objects import AbstractAgentState

# Each library's agent type, or None where the library cannot be imported. They are looked up when
# read, so that loading this module (and the scanner with it) imports neither library.
LangchainAgent: Optional[type]
PydanticAgent: Optional[type]

_AGENT_TYPES = {
    "LangchainAgent": ("langgraph.graph.state", "CompiledStateGraph"),
    "PydanticAgent": ("pydantic_ai.agent", "AbstractAgent"),
}


def _agent_type(name: str) -> type:
    module_name, type_name = _AGENT_TYPES[name]
    return getattr(importlib.import_module(module_name), type_name)


def __getattr__(name: str) -> Any:
    if name not in _AGENT_TYPES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    try:
        return _agent_type(name)
    except ImportError:
        return None


class PydanticAgentState(AbstractAgentState[Any]):
    """A pydantic-ai agent; each property reads the live agent."""

    @property
    def system_prompt(self) -> Any:
        return self.value._system_prompts

    @property
    def tools(self) -> Any:
        return self.value.toolsets

    @property
    def model(self) -> Any:
        return self.value.model


def _graph_node_functions(graph: Any) -> list[Any]:
    return [getattr(spec.runnable, "func", None) for spec in graph.builder.nodes.values()]


def _captured_values(graph: Any, variable: str) -> list[Any]:
    """Values that the graph's node functions, or functions they captured, hold under ``variable``.

    A compiled graph keeps its model and prompt only inside the closures of its node
    functions (the prebuilt agents build them that way), so that is where they are found.
    """
    found: list[Any] = []
    pending = _graph_node_functions(graph)
    seen: set[int] = set()
    while pending:
        function = pending.pop()
        if not inspect.isfunction(function) or id(function) in seen or not function.__closure__:
            continue
        seen.add(id(function))
        for name, cell in zip(function.__code__.co_freevars, function.__closure__):
            try:
                content = cell.cell_contents
            except ValueError:  # a cell not yet filled
                continue
            if name == variable and content is not None:
                found.append(content)
            if inspect.isfunction(content):
                pending.append(content)
    return found


class LangchainAgentState(AbstractAgentState[Any]):
    """A compiled langgraph graph; model and prompt are found in its node functions, or None."""

    @property
    def system_prompt(self) -> Any:
        prompts = _captured_values(self.value, "prompt")
        return prompts[0] if prompts else None

    @property
    def tools(self) -> Any:
        tools: list[Any] = []
        for spec in self.value.builder.nodes.values():
            tools_by_name = getattr(spec.runnable, "tools_by_name", None)
            if isinstance(tools_by_name, dict):
                tools.extend(tools_by_name.values())
        return tools

    @property
    def model(self) -> Any:
        models = _captured_values(self.value, "model")
        return models[0] if models else None


@AgentStateFactory.on_import(_AGENT_TYPES["PydanticAgent"][0])
def _pydantic_ai_states() -> list[tuple[type, Any]]:
    return [(_agent_type("PydanticAgent"), PydanticAgentState)]


@AgentStateFactory.on_import(_AGENT_TYPES["LangchainAgent"][0])
def _langgraph_states() -> list[tuple[type, Any]]:
    return [(_agent_type("LangchainAgent"), LangchainAgentState)]
