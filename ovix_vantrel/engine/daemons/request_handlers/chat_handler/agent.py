"""The chat's agent and the state the chat turns share for the life of the daemon."""

from __future__ import annotations

from collections import defaultdict

from ovix_vantrel.agent.runtime import Agent, ProcessHistory
from ovix_vantrel.engine.daemons.request_handlers.chat_handler.conversation import bounded_conversation
from ovix_vantrel.engine.daemons.request_handlers.chat_handler.dsa_plus import dsa_plus
from ovix_vantrel.engine.daemons.request_handlers.chat_handler.model_config import ModelConfig
from ovix_vantrel.engine.daemons.request_handlers.chat_handler.tools import (
    assess_quality_tool,
    generate_code_documentation_tool,
    get_source_code,
)
from ovix_vantrel.engine.daemons.request_handlers.chat_handler.types import AgentDeps, AgentResult

INSTRUCTIONS = (
    "You are acting as a data scientist, assisting a user with their data script\n"
    "and or pipeline with a view to help them complete it or debug issues or check for code quality.\n"
    "\n"
    'Use the "options" field in the response to guide the user offering them next actions.\n'
)

# No model of its own: every run names the model that the user's keys select at that turn. A conversation
# may be answered in prose: a model that gives no structured reply still answers the user.
base_agent = Agent(None, output_type=[AgentResult, str], deps_type=AgentDeps, instructions=INSTRUCTIONS,
                   capabilities=[ProcessHistory(bounded_conversation)])
for _tool in (assess_quality_tool, generate_code_documentation_tool, get_source_code, dsa_plus):
    base_agent.tool(_tool)

# File name -> the conversation about that file, as the framework's messages.
history: defaultdict[str, list] = defaultdict(list)

_model_config = ModelConfig()
