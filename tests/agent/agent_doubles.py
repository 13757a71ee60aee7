"""Scripted language models: no LLM service is reachable, so each test says what the model answers."""

from __future__ import annotations

from pydantic_ai.messages import ModelRequest, ModelResponse, ToolCallPart
from pydantic_ai.models.function import AgentInfo, FunctionModel


class Script:
    """A model that gives the scripted answers in turn and records every request it gets.

    An answer is the output object as the model would fill it, or a function of the messages
    and the agent info that returns one.
    """

    def __init__(self, *answers) -> None:
        self.answers = list(answers)
        self.requests: list[list] = []

    def __call__(self, messages: list, info: AgentInfo) -> ModelResponse:
        self.requests.append(messages)
        if len(self.requests) > len(self.answers):
            raise AssertionError(f"the model was asked {len(self.requests)} times, "
                                 f"{len(self.answers)} answers were scripted")
        answer = self.answers[len(self.requests) - 1]
        if callable(answer):
            answer = answer(messages, info)
        return ModelResponse(parts=[ToolCallPart(tool_name=info.output_tools[0].name, args=answer)])

    def model(self) -> FunctionModel:
        return FunctionModel(self)

    @property
    def retry_texts(self) -> list[str]:
        """What the agent sent back after each rejected answer, in order."""
        texts = []
        for messages in self.requests[1:]:
            request = messages[-1]
            assert isinstance(request, ModelRequest)
            texts.append(request.parts[-1].content)
        return texts

    @property
    def first_request(self) -> ModelRequest:
        return self.requests[0][-1]


def scripted_agent_class(base: type, script: Script, built_with: list | None = None) -> type:
    """A concrete agent of ``base`` whose model is ``script``; records ``get_model``'s arguments."""

    class ScriptedAgent(base):
        def get_model(self, api_key, model_name, settings):
            if built_with is not None:
                built_with.append({"api_key": api_key, "model_name": model_name, "settings": settings})
            return script.model()

        def get_default_model_name(self):
            return "scripted-default"

        def get_provider_name(self):
            return "openai"

    return ScriptedAgent
