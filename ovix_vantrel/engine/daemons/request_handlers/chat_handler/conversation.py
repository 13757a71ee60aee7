"""What of a conversation the chat's model is sent: each tool output within its allowance, and the
earlier turns, newest first, as far as they fit beside the turn under way. It runs before every request
of a turn, so a turn of many tool calls and a long history stay within the model's context too."""

from __future__ import annotations

import dataclasses
import json
import re
from typing import Any

from pydantic_ai.messages import ModelMessage, ModelRequest, ToolReturnPart, UserPromptPart

from ovix_vantrel.agent.prompt_budget import (
    CHAT_MESSAGES_TOKENS,
    TOOL_OUTPUT_TOKENS,
    estimated_tokens,
    shared_within,
    within_tokens,
)

_LEFT_OUT = re.compile(r"^\((\d+) earlier turns? of this conversation")


def _left_out_text(turns: int) -> str:
    return f"({turns} earlier turn{'s' if turns != 1 else ''} of this conversation left out here to fit the prompt.)"


def _part_text(part: Any) -> str:
    content = getattr(part, "content", None)
    if content is None:
        content = getattr(part, "args", None)
    if content is None:
        return ""
    return content if isinstance(content, str) else json.dumps(content, default=str)


def _cost(messages: list[ModelMessage]) -> int:
    return sum(estimated_tokens(_part_text(part)) for message in messages for part in message.parts)


def _starts_turn(message: ModelMessage) -> bool:
    return isinstance(message, ModelRequest) and any(isinstance(part, UserPromptPart) for part in message.parts)


def _turns(messages: list[ModelMessage]) -> list[list[ModelMessage]]:
    turns: list[list[ModelMessage]] = []
    for message in messages:
        if _starts_turn(message) or not turns:
            turns.append([])
        turns[-1].append(message)
    return turns


def _replace_parts(message: ModelMessage, parts: list[Any]) -> ModelMessage:
    return dataclasses.replace(message, parts=parts)


def _tool_outputs_within(message: ModelMessage, tokens: int) -> ModelMessage:
    if not isinstance(message, ModelRequest):
        return message
    parts = [dataclasses.replace(part, content=within_tokens(part.content, tokens))
             if isinstance(part, ToolReturnPart) and isinstance(part.content, str) else part
             for part in message.parts]
    return _replace_parts(message, parts)


def _earlier_left_out(turn: list[ModelMessage]) -> int:
    """How many turns a marker at the head of `turn` says were left out before."""
    for part in turn[0].parts:
        found = _LEFT_OUT.match(_part_text(part)) if isinstance(part, UserPromptPart) else None
        if found:
            return int(found.group(1))
    return 0


def _with_marker(turn: list[ModelMessage], dropped: int) -> list[ModelMessage]:
    head = turn[0]
    parts = [part for part in head.parts
             if not (isinstance(part, UserPromptPart) and _LEFT_OUT.match(_part_text(part)))]
    return [_replace_parts(head, [UserPromptPart(content=_left_out_text(dropped)), *parts]), *turn[1:]]


def _current_turn_within(turn: list[ModelMessage], tokens: int) -> list[ModelMessage]:
    """The turn under way, its tool outputs sharing what its other parts leave of `tokens`."""
    outputs = [(position, index) for position, message in enumerate(turn) if isinstance(message, ModelRequest)
               for index, part in enumerate(message.parts)
               if isinstance(part, ToolReturnPart) and isinstance(part.content, str)]
    if not outputs or _cost(turn) <= tokens:
        return turn
    texts = [turn[position].parts[index].content for position, index in outputs]
    rest = _cost(turn) - sum(estimated_tokens(text) for text in texts)
    kept = shared_within(texts, max(tokens - rest, len(texts)))
    turn = list(turn)
    for (position, index), text in zip(outputs, kept):
        parts = list(turn[position].parts)
        parts[index] = dataclasses.replace(parts[index], content=text)
        turn[position] = _replace_parts(turn[position], parts)
    return turn


def bounded_conversation(messages: list[ModelMessage]) -> list[ModelMessage]:
    """The messages of a chat request within `CHAT_MESSAGES_TOKENS`: the turn under way whole but for
    its tool outputs, each cut to `TOOL_OUTPUT_TOKENS` and together to what the turn has room for, and
    before it as many earlier turns as fit, newest first; a line at the head says how many were left out."""
    if not messages:
        return messages
    turns = _turns([_tool_outputs_within(message, TOOL_OUTPUT_TOKENS) for message in messages])
    current = _current_turn_within(turns[-1], CHAT_MESSAGES_TOKENS)
    kept: list[list[ModelMessage]] = []
    spent = _cost(current)
    earlier = turns[:-1]
    for turn in reversed(earlier):
        cost = _cost(turn)
        if spent + cost > CHAT_MESSAGES_TOKENS:
            break
        kept.insert(0, turn)
        spent += cost
    dropped = len(earlier) - len(kept)
    if dropped:
        first = kept[0] if kept else current
        dropped += _earlier_left_out(turns[0])
        if kept:
            kept[0] = _with_marker(first, dropped)
        else:
            current = _with_marker(first, dropped)
    return [message for turn in [*kept, current] for message in turn]
