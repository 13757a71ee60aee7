"""LLM stand-ins for the agent tests: a model that answers from a script and records what it was sent."""

from __future__ import annotations

import re
from typing import Any, Callable

from pydantic_ai.messages import ModelMessage, ModelRequest, ModelResponse, TextPart, ToolCallPart, UserPromptPart
from pydantic_ai.models.function import AgentInfo, FunctionModel

from ovix_vantrel.agent.documentation_base_agent import AbstractDocumentationAgent

Answer = Any  # a dict (the output record's fields), an Exception to raise, or a function of (messages, info)


def user_prompt(messages: list[ModelMessage]) -> str:
    """The text of the last user prompt sent."""
    for message in reversed(messages):
        if isinstance(message, ModelRequest):
            for part in message.parts:
                if isinstance(part, UserPromptPart):
                    return part.content
    raise AssertionError("no user prompt in the request")


def output_response(info: AgentInfo, fields: dict) -> ModelResponse:
    if not info.output_tools:  # plain text output
        return ModelResponse(parts=[TextPart(fields)])
    return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, fields)])


def tool_call(name: str, args: dict | None = None) -> ModelResponse:
    return ModelResponse(parts=[ToolCallPart(name, args or {})])


class ScriptedModel:
    """Answers each request with the next scripted answer (the last one repeats)."""

    def __init__(self, *answers: Answer) -> None:
        self.answers = list(answers)
        self.requests: list[tuple[list[ModelMessage], AgentInfo]] = []
        self.model = FunctionModel(self._answer)

    @property
    def prompts(self) -> list[str]:
        return [user_prompt(messages) for messages, _ in self.requests]

    def _answer(self, messages: list[ModelMessage], info: AgentInfo) -> ModelResponse:
        self.requests.append((list(messages), info))
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if isinstance(answer, Exception):
            raise answer
        if isinstance(answer, Callable):
            return answer(messages, info)
        return output_response(info, answer)


def report_fields(**overrides: str) -> dict:
    fields = {name: "" for name in ("summary", "immediate_fixes", "lineage_review", "code_quality_and_maintain",
                                    "model_and_analysis", "efficiency")}
    fields.update(overrides)
    return fields


class ScriptedDocumentationAgent(AbstractDocumentationAgent):
    """A documentation agent whose one model object is a scripted model."""

    def __init__(self, scripted: ScriptedModel, **options: Any) -> None:
        self.scripted = scripted
        self.model_requests: list[dict] = []
        super().__init__("test-key", **options)

    def get_model(self, api_key, model_name, settings):
        self.model_requests.append({"api_key": api_key, "model_name": model_name, "settings": settings})
        return self.scripted.model

    def get_default_model_name(self):
        return "default-model"


# --------------------------------------------------------------------------- code fixes

# Code in a prompt: a fenced block as the script writes it, its fence longer than any backtick run in it.
_FENCED = r"<code>\n(?P<fence>`{3,})python\n(?P<code>.*?)\n(?P=fence)\n\s*</code>"
_SNIPPET = re.compile(r"<code_snippet>\s*<dataset_id>(?P<id>\d+)</dataset_id>\s*" + _FENCED, re.DOTALL)
_FIRST_FIX = re.compile(r"<Code Fix>\s*" + _FENCED, re.DOTALL)
_DATASET_ID = re.compile(r"<dataset_id>(\d+)</dataset_id>")


_ASSIGNMENT = re.compile(r"^(\w+) = (\w+)\.")


def code_snippets(text: str) -> list[tuple[int, str]]:
    """(dataset id, code) of every snippet of a fix prompt's text."""
    return [(int(found["id"]), found["code"]) for found in _SNIPPET.finditer(text)]


def copy_fix(code: str) -> str:
    """`name = source.op(...)` becomes `name = source.copy()`; other code stays as it is."""
    match = _ASSIGNMENT.match(code)
    return f"{match.group(1)} = {match.group(2)}.copy()" if match else code


def code_fix_answer(messages: list[ModelMessage], info: AgentInfo) -> ModelResponse:
    """One fix per code snippet the agent was given."""
    fixes = [{"object_id": dataset_id, "code_fix": copy_fix(code),
              "code_fix_description": f"Checked the dataset {dataset_id}."}
             for dataset_id, code in code_snippets(messages[-1].instructions or "")]
    return output_response(info, {"code_fixes": fixes})


def reconciliation_answer(messages: list[ModelMessage], info: AgentInfo) -> ModelResponse:
    """The first proposed fix, as the merge of them all."""
    instructions = messages[-1].instructions or ""
    return output_response(info, {
        "object_id": int(_DATASET_ID.search(instructions).group(1)),
        "code_fix": _FIRST_FIX.search(instructions).group("code"),
        "code_fix_description": "The first fix.", "reconciliation_description": "Kept the first fix."})


def scripted_service_agent(base: type, answer: Callable) -> Any:
    """An agent of `base` built on a scripted model that answers with `answer`."""

    class Scripted(base):
        def get_model(self, api_key, model_name, settings):
            return FunctionModel(answer)

        def get_default_model_name(self):
            return "scripted"

        def get_provider_name(self):
            return "openai"

    return Scripted(api_key="scripted-key")
