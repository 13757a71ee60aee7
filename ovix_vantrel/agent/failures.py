"""One line naming why an agent's call to its service failed, as a reply shows it; the traceback goes
to the log only."""

from __future__ import annotations

import asyncio
import json
import re
from collections.abc import Mapping
from typing import Any, Iterator, Optional

from pydantic import ValidationError

from ovix_vantrel.agent import settings
from ovix_vantrel.agent.keys import hide_keys
from ovix_vantrel.validation import validation_failure_text

MAX_LINE = 400
# How much of a reply in prose the failure line quotes.
QUOTED_PROSE = 120

CUT_OFF = ("The model's reply was cut off at its token limit before it was complete: ask for less at a time "
           "or use a model that may answer at greater length")
PROSE = "The model answered in prose, not with the structured reply this action needs"
EMPTY = "The model's reply was empty"
TOO_LONG = "The prompt is longer than the model's context"
NO_KEY = ("The LLM agents are on but no API key is set: set one in the settings (AGENT_API_KEY, GOOGLE_API_KEY, "
          "OPENAI_API_KEY or ANTHROPIC_API_KEY) to use them.")
# What the services that refuse a prompt for its size say (OpenAI and the servers that speak its API,
# Anthropic, Google, llama.cpp, vLLM).
_CONTEXT_WORDS = ("context_length_exceeded", "context length", "context window", "prompt is too long",
                  "too many tokens", "exceeds the context", "input is too long", "maximum number of tokens")


class ReplyFailure(ValueError):
    """The service answered, but not with what the action asked for: the message names what came instead."""


class CutOffReplyError(ReplyFailure):
    pass


class ProseReplyError(ReplyFailure):
    pass


class EmptyReplyError(ReplyFailure):
    pass


class ToolCallFailure(ReplyFailure):
    pass


# What the runtime says when a model's tool call failed as often as it may.
_TOOL_GAVE_UP = re.compile(r"^Tool '([^']*)' exceeded max retries")


def failed_tool_call(error: BaseException, labels: Mapping[str, str]) -> Optional[ToolCallFailure]:
    """A run that gave up on the model's calls of a tool, named by the tool as the user knows it (`labels`)
    and why the call could not be carried out; None for any other failure."""
    found = _TOOL_GAVE_UP.match(str(getattr(error, "message", "")))
    if found is None:
        return None
    name, cause = found.group(1), error.__cause__
    if name not in labels:
        return ToolCallFailure(f"The model called a tool the chat does not have ('{name}'), and could not be "
                               "brought to use one it has")
    if isinstance(cause, ValidationError):
        reason = f"the call's arguments are not what it takes ({validation_failure_text(cause)})"
    else:
        reason = str(getattr(cause, "message", None) or cause or "it failed")
    return ToolCallFailure(_one_line(f"The model's call of \"{labels[name]}\" could not be carried out: {reason}"))


def _responses(messages: Optional[list]) -> list:
    return [message for message in messages or () if type(message).__name__ == "ModelResponse"]


def was_cut_off(messages: Optional[list]) -> bool:
    """The run's last reply stopped where the model's token limit fell."""
    responses = _responses(messages)
    return bool(responses) and getattr(responses[-1], "finish_reason", None) == "length"


def complete_run(result: Any) -> Any:
    """The run's result, unless its last reply stopped at the model's token limit: a reply cut off is
    never taken for a complete one, even where what came before the cut reads as a whole answer."""
    if was_cut_off(result.all_messages()):
        raise CutOffReplyError(CUT_OFF)
    return result


def _tries(count: int) -> str:
    return f" ({count} attempts)" if count > 1 else ""


def named_reply_failure(error: BaseException, messages: Optional[list]) -> Optional[ReplyFailure]:
    """What a run that gave up on its replies got instead of the structured reply it asked for: a reply cut
    at the token limit, prose or nothing; None when the last reply was of the asked-for kind (its content
    was refused) or the run holds no reply."""
    if "OutputTokenLimitExceeded" in _type_names(error):
        return CutOffReplyError(CUT_OFF)
    responses = _responses(messages)
    if not responses:
        return None
    last = responses[-1]
    if was_cut_off(responses):
        return CutOffReplyError(CUT_OFF)
    parts = [part for part in getattr(last, "parts", ()) if getattr(part, "part_kind", None) != "thinking"]
    if any(getattr(part, "part_kind", None) == "tool-call" for part in parts):
        return None
    text = " ".join(" ".join(str(getattr(part, "content", "")).split()) for part in parts).strip()
    if not text:
        return EmptyReplyError(EMPTY + _tries(len(responses)))
    quoted = text if len(text) <= QUOTED_PROSE else text[:QUOTED_PROSE - 1] + "…"
    return ProseReplyError(f"{PROSE}{_tries(len(responses))}: \"{quoted}\"")


def _is_context_refusal(status: Any, message: str) -> bool:
    lowered = message.lower()
    return status in (400, 413, 422) and any(words in lowered for words in _CONTEXT_WORDS)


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
            # A request that timed out is not sent again: no attempts to count.
            return _one_line(f"The LLM service did not answer {limit}")
        if names & {"ModelHTTPError", "APIStatusError"}:
            message = _service_message(getattr(cause, "body", None))
            if not message and "APIStatusError" in names:
                message = getattr(cause, "message", "")
            lead = f"{TOO_LONG}: " if _is_context_refusal(cause.status_code, message) else ""
            return _one_line(f"{lead}The LLM service answered HTTP {cause.status_code}"
                             + (f": {message}" if message else ""))
        if names & {"APIConnectionError", "ConnectError"}:
            return _one_line(f"The LLM service could not be reached{_attempts()}: {cause.__cause__ or cause}")
    if isinstance(error, ReplyFailure):
        return _one_line(str(error))
    if "OutputTokenLimitExceeded" in _type_names(error):
        return _one_line(CUT_OFF)
    if "UnexpectedModelBehavior" in _type_names(error):
        return _one_line(f"The LLM service's reply could not be read: {getattr(error, 'message', error)}")
    message = getattr(error, "message", None)
    text = message if isinstance(message, str) else str(error)
    return _one_line(text or type(error).__name__)
