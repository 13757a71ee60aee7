"""One line naming why an agent's call to its service failed, as a reply shows it; the traceback goes
to the log only."""

from __future__ import annotations

import asyncio
import json
from typing import Any, Iterator, Optional

from ovix_vantrel.agent import settings
from ovix_vantrel.agent.keys import hide_keys

MAX_LINE = 400


def _chain(error: BaseException) -> Iterator[BaseException]:
    seen: set[int] = set()
    current: Optional[BaseException] = error
    while current is not None and id(current) not in seen:
        seen.add(id(current))
        yield current
        current = current.__cause__ or current.__context__


def _type_names(error: BaseException) -> set[str]:
    return {cls.__name__ for cls in type(error).__mro__}


def _service_message(body: Any) -> str:
    """The service's own message out of an error body (OpenAI's and Anthropic's shape, or text)."""
    if isinstance(body, (bytes, str)):
        text = body.decode("utf-8", "replace") if isinstance(body, bytes) else body
        try:
            body = json.loads(text)
        except ValueError:
            return " ".join(text.split())
    if isinstance(body, dict):
        inner = body.get("error", body)
        if isinstance(inner, dict) and isinstance(inner.get("message"), str):
            return inner["message"]
        if isinstance(inner, str):
            return inner
        return json.dumps(body)
    return "" if body is None else str(body)


def _one_line(text: str) -> str:
    line = " ".join(hide_keys(text).split())
    return line if len(line) <= MAX_LINE else line[:MAX_LINE - 1] + "…"


def _attempts() -> str:
    try:
        tries = settings.retries() + 1
    except ValueError:
        return ""
    return f" ({tries} attempts)" if tries > 1 else ""


def failure_line(error: BaseException) -> str:
    """The reply's text for a failed agent action: what failed, never a traceback, keys masked."""
    for cause in _chain(error):
        names = _type_names(cause)
        if names & {"APITimeoutError", "TimeoutException", "TimeoutError", "ReadTimeout", "ConnectTimeout"} \
                or isinstance(cause, asyncio.TimeoutError):
            try:
                limit = f"within {settings.timeout_s():g} s"
            except ValueError:
                limit = "in time"
            return _one_line(f"The LLM service did not answer {limit}{_attempts()}")
        if "ModelHTTPError" in names:
            message = _service_message(getattr(cause, "body", None))
            return _one_line(f"The LLM service answered HTTP {cause.status_code}"
                             + (f": {message}" if message else ""))
        if "APIStatusError" in names:
            message = _service_message(getattr(cause, "body", None)) or getattr(cause, "message", "")
            return _one_line(f"The LLM service answered HTTP {cause.status_code}"
                             + (f": {message}" if message else ""))
        if names & {"APIConnectionError", "ConnectError"}:
            return _one_line(f"The LLM service could not be reached{_attempts()}: {cause.__cause__ or cause}")
    if "UnexpectedModelBehavior" in _type_names(error):
        return _one_line(f"The LLM service's reply could not be read: {getattr(error, 'message', error)}")
    message = getattr(error, "message", None)
    text = message if isinstance(message, str) else str(error)
    return _one_line(text or type(error).__name__)
