"""Language-model back ends of the data profiler, each a thin adapter over a LangChain client."""

from __future__ import annotations

import logging
import threading
from abc import ABC, abstractmethod
from typing import Optional

from ovix_vantrel.agent import settings
from ovix_vantrel.agent.failures import CUT_OFF, CutOffReplyError
from ovix_vantrel.agent.implementations.services import bounded_http_client, llm_enabled, select_service_key

try:
    from langchain_ollama.llms import OllamaLLM
    langchain_chat_ollama_present = True
except ImportError:
    langchain_chat_ollama_present = False

try:
    from langchain_core.messages import HumanMessage
    from langchain_openai import ChatOpenAI
    langchain_chat_openai_present = True
except ImportError:
    langchain_chat_openai_present = False

try:
    from langchain_core.messages import HumanMessage  # noqa: F811
    from langchain_google_genai import ChatGoogleGenerativeAI
    langchain_chat_google_present = True
except ImportError:
    langchain_chat_google_present = False


class LLMLoadingError(Exception):
    """A language model failed to load."""


class LLM(ABC):
    @abstractmethod
    def send_prompt(self, prompt: str) -> str:
        """Sends one prompt and returns the model's reply text."""

    @property
    @abstractmethod
    def name(self) -> str:
        """A human-readable name of the model."""


# How the services say that a reply stopped at the token limit (OpenAI and the servers that speak its API,
# Google).
_CUT_OFF_REASONS = ("length", "MAX_TOKENS")


def _reply_text(reply) -> str:
    metadata = getattr(reply, "response_metadata", None) or {}
    if str(metadata.get("finish_reason")) in _CUT_OFF_REASONS:
        # Half a reply is no verdict: it is named for what it is, not read as one.
        raise CutOffReplyError(CUT_OFF)
    content = reply.content
    if not isinstance(content, str):
        raise TypeError(f"the reply content is {type(content).__name__}, not text")
    return content.strip()


class LocalOllama(LLM):
    def __init__(self, model_name: Optional[str] = None):
        self.logger = logging.getLogger(__name__)
        model_name = model_name or settings.model_name("llama3.1")
        try:
            self.logger.info(f"Loading Ollama model '{model_name}'...")
            self.model_name = model_name
            # Temperature 0 as for every other service: a verdict must not change from one scan to the next.
            self.model = OllamaLLM(model=model_name, base_url=settings.ollama_host(), temperature=0.0,
                                   client_kwargs={"timeout": settings.timeout_s()})
            self.logger.info("Ollama model loaded successfully.")
        except Exception as error:
            raise LLMLoadingError("Error loading Ollama model.") from error

    def send_prompt(self, prompt: str) -> str:
        try:
            return self.model.invoke(prompt)
        except Exception as error:
            raise ValueError("Error during Ollama prompt generation.") from error

    @property
    def name(self) -> str:
        return f'Local Ollama running ("{self.model_name}")'


class ChatGPT4oLLM(LLM):
    def __init__(self, openai_api_key: str, model: Optional[str] = None, temperature: float = 0.0):
        self.logger = logging.getLogger(__name__)
        model = model or settings.model_name("gpt-4o")
        self.logger.info(f"Loading ChatGPT4o model '{model}' using LangChain's ChatOpenAI...")
        if not langchain_chat_openai_present:
            raise ImportError("LangChain's ChatOpenAI integration is not installed.")
        self.model = model
        try:
            import httpx2

            self.chat_model = ChatOpenAI(model=model, temperature=temperature, api_key=openai_api_key,
                                         base_url=settings.openai_base_url(), timeout=settings.timeout_s(),
                                         max_retries=0,
                                         http_client=bounded_http_client(httpx2.Client, asynchronous=False))
            self.logger.info("ChatGPT4o model (via ChatOpenAI) loaded successfully.")
        except Exception as error:
            raise ValueError("Error loading ChatGPT4o model") from error

    def send_prompt(self, prompt: str) -> str:
        try:
            return _reply_text(self.chat_model.invoke([HumanMessage(content=prompt)]))
        except CutOffReplyError:
            raise
        except Exception as error:
            raise ValueError(f"Error during ChatGPT4o prompt generation: {error}") from error

    @property
    def name(self) -> str:
        return f'ChatGPT4o running ("{self.model}")'


class GoogleLLM(LLM):
    def __init__(self, google_api_key: str, model: str = "gemini-2.0-flash-001", temperature: float = 0.0):
        self.logger = logging.getLogger(__name__)
        self.logger.info(f"Loading Google GenAI model '{model}' using LangChain's ChatGoogleGenerativeAI..")
        if not langchain_chat_google_present:
            raise ImportError("LangChain's ChatGoogleGenerativeAI integration is not installed.")
        self.model = model
        try:
            self.chat_model = ChatGoogleGenerativeAI(model=model, temperature=temperature, max_tokens=None,
                                                     max_retries=settings.retries(), timeout=settings.timeout_s(),
                                                     google_api_key=google_api_key)
            self.logger.info(f"{model} model (via ChatGoogleGenerativeAI) loaded successfully.")
        except Exception as error:
            raise ValueError(f"Error loading ChatGoogleGenerativeAI model '{model}'") from error

    def send_prompt(self, prompt: str) -> str:
        try:
            return _reply_text(self.chat_model.invoke([HumanMessage(content=prompt)]))
        except CutOffReplyError:
            raise
        except Exception as error:
            raise ValueError(f"Error during ChatGoogleGenerativeAI {self.model} prompt generation") from error

    @property
    def name(self) -> str:
        return f'ChatGoogleGenerativeAI running ("{self.model}")'


class LLMProvider:
    """The process's language model, chosen from the environment on first use.

    Like the agent providers, it is dropped by ``reset`` when the daemon's configuration changes,
    so new keys take effect without a restart.
    """

    _instance: Optional[LLM] = None
    _lock = threading.Lock()

    @classmethod
    def get_instance(cls) -> Optional[LLM]:
        if not llm_enabled():
            return None
        with cls._lock:
            if cls._instance is not None:
                return cls._instance
            # The first key set chooses the service, as for every agent; the data goes to a local
            # Ollama only when no key is set, never because the chosen service has no back end here.
            # A scan's worker holds no key: where the daemon would have a model, it asks the daemon's.
            relay = settings.prompt_relay()
            selection = select_service_key()
            if selection is None:
                if langchain_chat_ollama_present:
                    cls._instance = relay if relay is not None else LocalOllama()
                return cls._instance
            service, api_key = selection
            if service == "google" and langchain_chat_google_present:
                cls._instance = relay if relay is not None else GoogleLLM(google_api_key=api_key)
            elif service == "openai" and langchain_chat_openai_present:
                cls._instance = relay if relay is not None else ChatGPT4oLLM(openai_api_key=api_key)
            else:
                logging.getLogger(__name__).info("The data profiler has no back end for the %s service: "
                                                 "no rule is judged", service)
            return cls._instance

    @classmethod
    def reset(cls) -> None:
        with cls._lock:
            cls._instance = None
