from __future__ import annotations

import subprocess
import sys
import textwrap
import types

import pytest
from langchain_core.language_models.fake_chat_models import FakeMessagesListChatModel
from langchain_core.tools import tool
from pydantic_ai import Agent
from pydantic_ai.models.test import TestModel

from ovix_vantrel.engine.entities.scanner import AgentStateFactory
from ovix_vantrel.engine.entities.scanner import agentstate_objects


def test_both_agent_libraries_are_registered_in_order():
    from langgraph.graph.state import CompiledStateGraph
    from pydantic_ai.agent import AbstractAgent

    assert AgentStateFactory.registered_types() == [AbstractAgent, CompiledStateGraph]


def test_pydantic_agent_state_reads_the_live_agent():
    agent = Agent(TestModel(), system_prompt="Be brief.")
    state = AgentStateFactory.create_agentstate(line_no=3, value=agent, names={"agent"})
    assert type(state) is agentstate_objects.PydanticAgentState
    assert state.system_prompt is agent._system_prompts and state.system_prompt == ("Be brief.",)
    assert state.tools == agent.toolsets and state.model is agent.model  # toolsets builds a new list per read

    agent._system_prompts = ("Be thorough.",)
    agent.model = TestModel(custom_output_text="other")
    assert state.system_prompt == ("Be thorough.",) and state.model is agent.model
    dump = state.metadata_json()  # the agent is a dataclass, which the dump turns into a dictionary
    assert list(dump)[-3:] == ["value", "parent_func_mapping", "func_stack"] and isinstance(dump["value"], dict)


class _ToolCallingFake(FakeMessagesListChatModel):
    def bind_tools(self, tools, **kwargs):
        return self


@tool
def add(a: int, b: int) -> int:
    """Add two numbers."""
    return a + b


def test_langgraph_agent_state_finds_model_prompt_and_tools():
    from langgraph.prebuilt import create_react_agent

    model = _ToolCallingFake(responses=[])
    with pytest.warns(Warning):  # the prebuilt agent announces its move to another package
        graph = create_react_agent(model, [add], prompt="You add numbers.")
    state = AgentStateFactory.create_agentstate(line_no=1, value=graph)
    assert type(state) is agentstate_objects.LangchainAgentState
    assert state.model is model and state.system_prompt == "You add numbers." and state.tools == [add]


def test_a_hand_built_graph_without_model_or_tools_answers_none():
    from typing import TypedDict

    from langgraph.graph import StateGraph

    class Counter(TypedDict):
        n: int

    builder = StateGraph(Counter)
    builder.add_node("step", lambda counter: {"n": counter["n"] + 1})
    builder.set_entry_point("step")
    state = AgentStateFactory.create_agentstate(line_no=1, value=builder.compile())
    assert (state.model, state.system_prompt, state.tools) == (None, None, [])


@pytest.mark.parametrize(
    ("blocked", "expected", "agent_types"),
    [
        (
            ("pydantic_ai", "pydantic_ai.agent", "langgraph", "langgraph.graph", "langgraph.graph.state"), "[]",
            "None None",
        ),
        (("langgraph", "langgraph.graph", "langgraph.graph.state"), "['AbstractAgent']", "None AbstractAgent"),
        (("pydantic_ai", "pydantic_ai.agent"), "['CompiledStateGraph']", "CompiledStateGraph None"),
        ((), "['AbstractAgent', 'CompiledStateGraph']", "CompiledStateGraph AbstractAgent"),
    ],
)
def test_missing_agent_libraries_leave_their_states_out(blocked, expected, agent_types):
    script = textwrap.dedent(
        f"""
        import sys
        for name in {blocked!r}:
            sys.modules[name] = None  # makes the import raise ImportError
        from ovix_vantrel.engine.entities.scanner import AgentStateFactory
        from ovix_vantrel.engine.entities.scanner import agentstate_objects
        # Loading the scanner imports no agent library; reading a name does.
        print(sorted(name for name in ("pydantic_ai", "langgraph") if sys.modules.get(name) is not None))
        from ovix_vantrel.engine.entities.scanner.agentstate_objects import LangchainAgent, PydanticAgent
        print(*(getattr(agent, "__name__", agent) for agent in (LangchainAgent, PydanticAgent)))
        for library in ("pydantic_ai.agent", "langgraph.graph.state"):
            try:
                __import__(library)
            except ImportError:
                pass
        print([t.__name__ for t in AgentStateFactory.registered_types()])
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.splitlines() == ["[]", agent_types, expected] and result.stderr == ""


def test_an_agent_library_that_fails_otherwise_than_by_absence_is_not_hidden(monkeypatch):
    # Only a missing library reads as None; any other failure of its import reaches the reader.
    monkeypatch.setitem(sys.modules, "pydantic_ai.agent", None)
    assert agentstate_objects.PydanticAgent is None

    class HalfInstalled(types.ModuleType):
        def __getattr__(self, name):
            raise RuntimeError(f"{self.__name__} is half installed")

    monkeypatch.setitem(sys.modules, "langgraph.graph.state", HalfInstalled("langgraph.graph.state"))
    with pytest.raises(RuntimeError, match="langgraph.graph.state is half installed"):
        agentstate_objects.LangchainAgent
