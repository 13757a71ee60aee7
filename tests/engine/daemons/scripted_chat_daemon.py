"""Starts the daemon with every LLM agent of the chat on a scripted model, since no LLM service is
reachable in tests. Arguments are the daemon's own.

The chat model answers with a JSON message listing the user prompts it was sent and the daemon's
working folder and module search path at that moment; the assessment model fills every section;
the code-fix models are those of the agent tests.
"""

from __future__ import annotations

import json
import os
import runpy
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3]))  # the repository, for the test doubles

from pydantic_ai.messages import ModelRequest, UserPromptPart  # noqa: E402
from pydantic_ai.models.function import FunctionModel  # noqa: E402

from ovix_vantrel.agent.code_fix_base_agent import AbstractCodeFixAgent  # noqa: E402
from ovix_vantrel.agent.code_reconciliation_base_agent import AbstractCodeFixReconciliationAgent  # noqa: E402
from ovix_vantrel.agent.implementations.code_assessment_agents import AbstractBaseCodeLoopingAgent  # noqa: E402
from ovix_vantrel.agent.implementations.code_reconciliation_agents import (  # noqa: E402
    PydanticCodeReconciliationAgentProvider,
)
from ovix_vantrel.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider  # noqa: E402
from ovix_vantrel.agent.providers import CodeAssessmentProvider  # noqa: E402
from ovix_vantrel.engine.daemons.request_handlers import chat_handler  # noqa: E402
from tests.agent.scripted_models import (  # noqa: E402
    code_fix_answer,
    output_response,
    reconciliation_answer,
    report_fields,
    scripted_service_agent,
)


def chat_answer(messages, info):
    prompts = [part.content for message in messages if isinstance(message, ModelRequest)
               for part in message.parts if isinstance(part, UserPromptPart)]
    seen = {"prompts": prompts, "cwd": os.getcwd(), "path": sys.path}
    return output_response(info, {"message": json.dumps(seen)})


def assessment_answer(messages, info):
    return output_response(info, report_fields(**{name: f"{name} reviewed" for name in report_fields()}))


if __name__ == "__main__":
    PydanticCodeFixAgentProvider._instance = scripted_service_agent(AbstractCodeFixAgent, code_fix_answer)
    PydanticCodeReconciliationAgentProvider._instance = scripted_service_agent(
        AbstractCodeFixReconciliationAgent, reconciliation_answer)
    CodeAssessmentProvider._instance = AbstractBaseCodeLoopingAgent(FunctionModel(assessment_answer))
    with chat_handler.base_agent.override(model=FunctionModel(chat_answer)):
        runpy.run_module("ovix_vantrel.engine.daemons.full.daemon", run_name="__main__", alter_sys=True)
