"""Starts the daemon with a code-fix agent whose model answers from a script, since no LLM
service is reachable in tests. Arguments are the daemon's own.

The model's first answer does not parse; the second replaces each snippet `name = source.op(...)`
with `name = source.copy()`. Each request to the model prints "Scripted model request <n>".
With SCRIPTED_FIX_RECORDS set, every answer is those fix records (JSON) instead.
"""

from __future__ import annotations

import json
import os
import re
import runpy

from pydantic_ai.messages import ModelResponse, ToolCallPart
from pydantic_ai.models.function import AgentInfo, FunctionModel

from llm_standin import code_snippets  # the daemon runs this file as its script: its folder leads the path

from ovix_vantrel.agent.implementations.pydantic_agent import (
    PydanticCodeFixAgentProvider,
    PydanticOpenAICodeFixAgent,
)

ASSIGNMENT = re.compile(r"^(\w+) = (\w+)\.")
requests: list[int] = []


def answer(messages: list, info: AgentInfo) -> ModelResponse:
    requests.append(1)
    print(f"Scripted model request {len(requests)}", flush=True)
    if "SCRIPTED_FIX_RECORDS" in os.environ:
        records = json.loads(os.environ["SCRIPTED_FIX_RECORDS"])
        return ModelResponse(parts=[ToolCallPart(tool_name=info.output_tools[0].name, args={"code_fixes": records})])
    fixes = []
    for dataset_id, code in code_snippets(messages[-1].instructions):
        match = ASSIGNMENT.match(code)
        target, source = match.groups() if match else ("fixed", "None")
        fixed = f"{target} = (" if len(requests) == 1 else f"{target} = {source}.copy()"
        fixes.append({"object_id": int(dataset_id), "code_fix": fixed,
                      "code_fix_description": f"{target} keeps {source} unchanged"})
    return ModelResponse(parts=[ToolCallPart(tool_name=info.output_tools[0].name, args={"code_fixes": fixes})])


class ScriptedCodeFixAgent(PydanticOpenAICodeFixAgent):
    def get_model(self, api_key, model_name, settings):
        return FunctionModel(answer)


if __name__ == "__main__":
    # The scripted model asks no service, and the daemon starts this program again without the key.
    PydanticCodeFixAgentProvider._instance = ScriptedCodeFixAgent(api_key="unused")
    runpy.run_module("ovix_vantrel.engine.daemons.full.daemon", run_name="__main__", alter_sys=True)
