"""The agents' model calls of a scan's worker, made by the daemon.

A worker runs the user's script, so it never holds a provider key. Its agents still do their own
work there, next to the scan they need: they prepare the prompts out of the scan's summaries, its
root-cause results and its code regions, and they check the answers. Only the call to the service
leaves the worker: the model an agent builds there stands for the daemon's (`RelayedModel`), and each
request it is given goes over the worker's channel as a question; the daemon asks the service with
its key (`answer`) and sends back the service's response, or its failure, which the worker raises as
the model would have. The data profiler's plain prompts go the same way (`RelayedLanguageModel`).

The daemon decides where the question goes and with which key: the worker names a service and a
model, never an address. A question carries messages and tool definitions only: the daemon refuses
one with a part it would have to fetch (a document, image, audio or video at an address), a tool the
service would run, or a setting that shapes the daemon's transport (retries, time limits, headers,
bodies), naming what it refused, and asks nothing.
"""

from __future__ import annotations

import asyncio
import threading
from typing import Any, Callable

# The model settings a worker's question may set: what the model answers, never how the daemon talks
# to the service (its retries, time limits, headers and bodies are its own).
_ANSWER_SETTINGS = frozenset({"max_tokens", "temperature", "top_p", "top_k", "parallel_tool_calls", "tool_choice",
                              "seed", "presence_penalty", "frequency_penalty", "logit_bias", "stop_sequences",
                              "thinking", "thinking_summary", "citations", "service_tier"})
# The kinds of message part that stand for content at an address, which the daemon's client would fetch.
_FETCHED_PARTS = frozenset({"image-url", "document-url", "audio-url", "video-url"})
# The request parameters that name tools the service runs itself (a web search, a fetch of a page, a
# remote tool server), at addresses the daemon does not choose: a question's tools are definitions only.
_SERVICE_TOOLS = ("native_tools",)


class RelayedFailure(Exception):
    """A model call the daemon made for the worker failed; the text names why, as the daemon saw it."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


def _request_parameters_adapter() -> Any:
    from pydantic import TypeAdapter
    from pydantic_ai.models import ModelRequestParameters

    return TypeAdapter(ModelRequestParameters)


def _services() -> dict[str, Any]:
    from ovix_vantrel.agent.implementations.services import AnthropicService, GoogleService, OpenAIService

    return {service.get_provider_name(): service for service in (OpenAIService(), GoogleService(), AnthropicService())}


# --------------------------------------------------------------------------- the worker's side

def question(service: str, model_name: str, messages: list, model_settings: Any, parameters: Any) -> dict:
    """What the daemon needs to make one request of a model: JSON only."""
    from pydantic_ai.messages import ModelMessagesTypeAdapter

    return {"service": service, "model": model_name,
            "messages": ModelMessagesTypeAdapter.dump_python(messages, mode="json"),
            "settings": {name: value for name, value in dict(model_settings or {}).items()
                         if name in _ANSWER_SETTINGS},
            "parameters": _request_parameters_adapter().dump_python(parameters, mode="json")}


def response_of(answer: dict) -> Any:
    """The model's response in the daemon's `answer`; raises the failure it names instead."""
    from pydantic_ai.exceptions import ModelHTTPError
    from pydantic_ai.messages import ModelMessagesTypeAdapter

    failure = answer.get("failure")
    if isinstance(failure, dict):
        if isinstance(failure.get("status"), int):
            raise ModelHTTPError(status_code=failure["status"], model_name=str(failure.get("model")),
                                 body=failure.get("body"))
        raise RelayedFailure(str(failure.get("text") or "The daemon's call to the LLM service failed"))
    (response,) = ModelMessagesTypeAdapter.validate_python([answer["response"]])
    return response


class RelayedLanguageModel:
    """The language model of plain prompts (the data profiler's) in a worker: the daemon's, asked with its key."""

    def __init__(self, ask: Callable[[dict], dict]) -> None:
        self._ask = ask
        self._name = "The daemon's language model"

    def send_prompt(self, prompt: str) -> str:
        answered = self._ask({"prompt": prompt})
        failure = answered.get("failure")
        if isinstance(failure, dict) or not isinstance(answered.get("text"), str):
            text = failure.get("text") if isinstance(failure, dict) else None
            raise ValueError(f"Error during prompt generation: {text or 'the daemon gave no answer'}")
        self._name = str(answered.get("name") or self._name)
        return answered["text"]

    @property
    def name(self) -> str:
        return self._name


def one_at_a_time(ask: Callable[[dict], dict]) -> Callable[[dict], dict]:
    """`ask`, taking one question at a time whatever thread asks: the channel carries one answer at a time."""
    lock = threading.Lock()

    def asked(text: dict) -> dict:
        with lock:
            return ask(text)

    return asked


def relayed_models(ask: Callable[[dict], dict]) -> Callable[[str, Any], Any]:
    """The relay a worker's agents build their models through: `ask` takes a question to the daemon and
    gives its answer, blocking (see `one_at_a_time`). The agents' runtime is loaded only when a model is
    built, as it is where no worker relays."""
    built: list[type] = []

    def relayed(service: str, model: Any) -> Any:
        if not built:
            built.append(_relayed_model_class(ask))
        return built[0](service, model)

    return relayed


def _relayed_model_class(asked: Callable[[dict], dict]) -> type:
    from pydantic_ai.models.wrapper import WrapperModel

    class RelayedModel(WrapperModel):
        """A service's model whose requests the daemon makes (see the module's text)."""

        def __init__(self, service: str, wrapped: Any) -> None:
            super().__init__(wrapped)
            self._service = service

        async def request(self, messages: list, model_settings: Any, model_request_parameters: Any) -> Any:
            text = question(self._service, self.wrapped.model_name, messages, model_settings,
                            model_request_parameters)
            # Off the worker's loop, so that the agent's own time limits still run while it waits.
            return response_of(await asyncio.to_thread(asked, text))

        def request_stream(self, *args: Any, **kwargs: Any) -> Any:
            raise NotImplementedError("A scan's agents ask the daemon for whole responses, never streams")

    return RelayedModel


# --------------------------------------------------------------------------- the daemon's side

async def answer(asked: Any) -> dict:
    """Makes the request a worker's `asked` question describes, with the daemon's key for its service; the
    service's response, or its failure, as the worker reads it (see `response_of`). Never raises."""
    from ovix_vantrel.agent.failures import failure_line
    from ovix_vantrel.agent.keys import hide_keys

    try:
        if not isinstance(asked, dict):
            raise ValueError("a question that is not an object")
        from ovix_vantrel.agent import settings
        from ovix_vantrel.agent.implementations.services import service_key
        from pydantic_ai.exceptions import ModelHTTPError
        from pydantic_ai.messages import ModelMessagesTypeAdapter

        if not settings.llm_enabled():
            raise RuntimeError(settings.AGENTS_OFF)
        if "prompt" in asked:
            return await _answer_prompt(asked["prompt"])
        service = _services().get(asked.get("service"))
        model_name = asked.get("model")
        if service is None or not isinstance(model_name, str):
            raise ValueError(f"a question for an unknown service ({asked.get('service')!r}) or model")
        model_settings = asked.get("settings") if isinstance(asked.get("settings"), dict) else {}
        refusal = question_refusal(model_settings, asked.get("messages"), asked.get("parameters"))
        if refusal is not None:
            raise ValueError(refusal)
        key = service_key(service.get_provider_name())
        if not key:
            raise RuntimeError(f"No key is set for the LLM service {service.get_provider_name()}")
        messages = ModelMessagesTypeAdapter.validate_python(asked.get("messages"))
        parameters = _request_parameters_adapter().validate_python(asked.get("parameters"))
        # Built for this request alone: its client belongs to this request's event loop, and no key
        # outlives the call in a model kept around.
        model = service.get_model(api_key=key, model_name=model_name, settings=None)
        try:
            response = await model.request(messages, model_settings or None, parameters)
        except ModelHTTPError as error:
            return {"failure": {"status": error.status_code, "model": error.model_name,
                                "body": _json_body(error.body, hide_keys)}}
        return {"response": ModelMessagesTypeAdapter.dump_python([response], mode="json")[0]}
    except Exception as error:
        return {"failure": {"text": failure_line(error)}}


def question_refusal(model_settings: dict, messages: Any, parameters: Any) -> str | None:
    """Why the daemon asks the service nothing for a question, when it carries more than messages and
    tool definitions; None when it carries only those."""
    steering = sorted(str(name) for name in model_settings if name not in _ANSWER_SETTINGS)
    if steering:
        return f"The daemon refuses model settings that a scan's process may not set: {', '.join(steering)}"
    fetched = sorted(_part_kinds(messages) & _FETCHED_PARTS)
    if fetched:
        return (f"The daemon refuses message parts it would fetch from an address ({', '.join(fetched)}): "
                "a scan's process sends text")
    if isinstance(parameters, dict):
        tools = [name for name in _SERVICE_TOOLS if parameters.get(name)]
        if tools:
            return f"The daemon refuses tools the LLM service would run itself ({', '.join(tools)}): " \
                   "a scan's process sends tool definitions"
    return None


def _part_kinds(value: Any) -> set[str]:
    """The `kind` of every object nested in `value`, walked without recursion."""
    kinds, pending = set(), [value]
    while pending:
        current = pending.pop()
        if isinstance(current, dict):
            if isinstance(current.get("kind"), str):
                kinds.add(current["kind"])
            pending.extend(current.values())
        elif isinstance(current, list):
            pending.extend(current)
    return kinds


async def _answer_prompt(prompt: Any) -> dict:
    from ovix_vantrel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import LLMProvider

    if not isinstance(prompt, str):
        raise ValueError("a prompt that is not text")
    model = LLMProvider.get_instance()
    if model is None:
        raise RuntimeError("No language model is configured for plain prompts")
    return {"text": await asyncio.to_thread(model.send_prompt, prompt), "name": model.name}


def _json_body(body: Any, hide_keys: Callable[[str], str]) -> Any:
    """An error body as JSON can carry it, any key in it masked."""
    import json

    if isinstance(body, bytes):
        body = body.decode("utf-8", "replace")
    if isinstance(body, str):
        return hide_keys(body)
    try:
        return json.loads(hide_keys(json.dumps(body)))
    except (TypeError, ValueError):
        return hide_keys(str(body))
