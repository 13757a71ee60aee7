"""The LLM services the agents run on, and the choice of one from the environment.

A service's client library is imported only when a model for it is built, so a process
without a key for a service never loads that service's code.
"""

from __future__ import annotations

import asyncio
import importlib
import time
from collections.abc import Mapping
from typing import Any, Optional

from ovix_vantrel.agent import settings
from ovix_vantrel.agent.settings import model_relay

# In order of precedence; the generic key stands for a Google key.
SERVICE_BY_KEY_VARIABLE = {
    "AGENT_API_KEY": "google",
    "GOOGLE_API_KEY": "google",
    "OPENAI_API_KEY": "openai",
    "ANTHROPIC_API_KEY": "anthropic",
}


llm_enabled = settings.llm_enabled


def select_service_key() -> Optional[tuple[str, str]]:
    """(service name, key) of the first key variable set to a non-empty value, or None."""
    for variable, service in SERVICE_BY_KEY_VARIABLE.items():
        key = settings.setting(variable)
        if key:
            return service, key
    return None


def service_key(service: str) -> Optional[str]:
    """The key an agent of ``service`` is built with: the first of that service's key variables that is set
    to a non-empty value, in the order of precedence; None when none is."""
    for variable, named in SERVICE_BY_KEY_VARIABLE.items():
        key = settings.setting(variable)
        if named == service and key:
            return key
    return None


def provided_agent(provider: Any, agent_by_service: Mapping[str, type]) -> Optional[Any]:
    """The agent ``provider`` keeps in ``_instance``, built on first use for the service of the
    first key set; None while the LLM features are off (the built agent is kept, not dropped)."""
    if not llm_enabled():
        return None
    if provider._instance is None:
        selection = select_service_key()
        if selection is None:
            return None
        service, api_key = selection
        # Assigned only once built: a failed build leaves the slot empty for a retry.
        provider._instance = agent_by_service[service](api_key=api_key)
    return provider._instance


def _load(module_name: str, class_name: str) -> Any:
    return getattr(importlib.import_module(module_name), class_name)


# Statuses of a service refusing for load or failing on its side: the same request may well succeed later.
RETRIED_STATUSES = frozenset({408, 409, 429, 500, 502, 503, 504, 529})
FIRST_PAUSE_S = 0.5
LONGEST_PAUSE_S = 20.0


class RetryingTransport:
    """Sends a request again, at most `retries` times, when the service refused it for load or failed on its
    side, or the connection was lost or never made; never when the service took too long to answer: a
    model that did not answer within the bound will not answer the same prompt sooner, and sending it
    again only multiplies the wait. The last attempt's response is the caller's, whatever its status, so
    that the client names the service's own answer. Wraps a synchronous or an asynchronous transport."""

    def __init__(self, wrapped: Any, retries: int) -> None:
        self.wrapped, self.retries = wrapped, retries
        self._httpx = importlib.import_module(type(wrapped).__module__.split(".")[0])

    def _pause(self, attempt: int, error: Optional[BaseException] = None, response: Any = None) -> Optional[float]:
        """How long to wait before the next attempt; None: this outcome is the caller's."""
        httpx = self._httpx
        if attempt >= self.retries:
            return None
        if error is not None:
            # Of the timeouts, only a connection that was never made is tried again: nothing was sent.
            lost = (httpx.ConnectError, httpx.RemoteProtocolError, httpx.ReadError, httpx.ConnectTimeout)
            if not isinstance(error, lost):
                return None
        elif response.status_code not in RETRIED_STATUSES:
            return None
        advised = None if response is None else response.headers.get("retry-after")
        try:
            return min(float(advised), LONGEST_PAUSE_S)
        except (TypeError, ValueError):
            return min(FIRST_PAUSE_S * 2 ** attempt, LONGEST_PAUSE_S)

    async def handle_async_request(self, request: Any) -> Any:
        attempt = 0
        while True:
            try:
                response = await self.wrapped.handle_async_request(request)
            except self._httpx.TransportError as error:
                pause = self._pause(attempt, error=error)
                if pause is None:
                    raise
            else:
                pause = self._pause(attempt, response=response)
                if pause is None:
                    return response
                await response.aclose()
            await asyncio.sleep(pause)
            attempt += 1

    def handle_request(self, request: Any) -> Any:
        attempt = 0
        while True:
            try:
                response = self.wrapped.handle_request(request)
            except self._httpx.TransportError as error:
                pause = self._pause(attempt, error=error)
                if pause is None:
                    raise
            else:
                pause = self._pause(attempt, response=response)
                if pause is None:
                    return response
                response.close()
            time.sleep(pause)
            attempt += 1

    async def aclose(self) -> None:
        await self.wrapped.aclose()

    def close(self) -> None:
        self.wrapped.close()

    async def __aenter__(self) -> "RetryingTransport":
        await self.wrapped.__aenter__()
        return self

    async def __aexit__(self, *details: Any) -> None:
        await self.wrapped.__aexit__(*details)

    def __enter__(self) -> "RetryingTransport":
        self.wrapped.__enter__()
        return self

    def __exit__(self, *details: Any) -> None:
        self.wrapped.__exit__(*details)


def bounded_http_client(client_class: Any, asynchronous: bool = True) -> Any:
    """An HTTP client of `client_class` whose requests are bounded in time and retried as
    `RetryingTransport` says; the service's own client is then given no retries of its own."""
    # The services' client libraries speak HTTP through httpx2.
    httpx = importlib.import_module("httpx2")
    timeout = settings.timeout_s()
    wrapped = httpx.AsyncHTTPTransport() if asynchronous else httpx.HTTPTransport()
    return client_class(timeout=httpx.Timeout(timeout, connect=min(timeout, 10.0)),
                        transport=RetryingTransport(wrapped, settings.retries()))


class _Service:
    _provider_name: str
    _default_model_name: str
    _model_class: tuple[str, str]
    _provider_class: tuple[str, str]

    def get_model(self, api_key: str, model_name: str, settings: Any) -> Any:
        model = _load(*self._model_class)(model_name=model_name, provider=self.provider(api_key), settings=settings)
        relay = model_relay()
        # In a process without the key (a scan's worker) the model stands for the one the daemon makes.
        return model if relay is None else relay(self._provider_name, model)

    def provider(self, api_key: str) -> Any:
        """The service's provider, every request of whose client is bounded in time and in retries."""
        return _load(*self._provider_class)(api_key=api_key)

    def get_default_model_name(self) -> str:
        return self._default_model_name

    def get_provider_name(self) -> str:
        return self._provider_name


class OpenAIService(_Service):
    _provider_name = "openai"
    _default_model_name = "gpt-4o"
    _model_class = ("pydantic_ai.models.openai", "OpenAIChatModel")
    _provider_class = ("pydantic_ai.providers.openai", "OpenAIProvider")

    def get_default_model_name(self) -> str:
        return settings.model_name(self._default_model_name)

    def provider(self, api_key: str) -> Any:
        # The client is given its address too: it would otherwise read it from the process
        # environment, which in a worker is the script's and holds no agent setting.
        client = _load("openai", "AsyncOpenAI")(
            api_key=api_key, base_url=settings.openai_base_url(), timeout=settings.timeout_s(), max_retries=0,
            http_client=bounded_http_client(_load("openai", "DefaultAsyncHttpxClient")))
        return _load(*self._provider_class)(openai_client=client)


class GoogleService(_Service):
    _provider_name = "google"
    _default_model_name = "gemini-2.5-pro"
    _model_class = ("pydantic_ai.models.google", "GoogleModel")
    _provider_class = ("pydantic_ai.providers.google", "GoogleProvider")

    def provider(self, api_key: str) -> Any:
        timeout = settings.timeout_s()
        transport = RetryingTransport(_load("httpx2", "AsyncHTTPTransport")(), settings.retries())
        client = _load("pydantic_ai._http", "create_async_httpx2_client")(
            timeout=_load("httpx2", "Timeout")(timeout, connect=min(timeout, 10.0)), transport=transport)
        # The client's own retries would send a request that timed out again.
        attempts = _load("google.genai.types", "HttpRetryOptions")(attempts=1)
        return _load(*self._provider_class)(api_key=api_key, http_client=client, retry_options=attempts)


class AnthropicService(_Service):
    _provider_name = "anthropic"
    _default_model_name = "claude-sonnet-4-5"
    _model_class = ("pydantic_ai.models.anthropic", "AnthropicModel")
    _provider_class = ("pydantic_ai.providers.anthropic", "AnthropicProvider")

    def provider(self, api_key: str) -> Any:
        client = _load("anthropic", "AsyncAnthropic")(
            api_key=api_key, timeout=settings.timeout_s(), max_retries=0,
            http_client=bounded_http_client(_load("anthropic", "DefaultAsyncHttpxClient")))
        return _load(*self._provider_class)(anthropic_client=client)
