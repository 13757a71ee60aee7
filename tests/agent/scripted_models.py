"""LLM stand-ins for the agent tests: a model that answers from a script and records what it was sent."""

from __future__ import annotations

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
