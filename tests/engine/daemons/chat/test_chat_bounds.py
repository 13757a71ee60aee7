"""The free chat's requests fit a context of 8k tokens however long the conversation and its tools'
outputs grow: the turn under way is sent, earlier turns as far as they fit, and a note counts the rest."""

from __future__ import annotations

import json

import pytest
from pydantic_ai.messages import ModelRequest, ToolReturnPart, UserPromptPart

from ovix_vantrel.agent.prompt_budget import CONTEXT_TOKENS, estimated_tokens
from ovix_vantrel.engine.daemons.request_handlers import chat_handler
from tests.agent.scripted_models import ScriptedModel, tool_call

SOURCES = {
    "2,000 lines": "\n".join(f"value_{i} = {i} * 2  # plain arithmetic" for i in range(2000)),
    "one long line": "lookup = {" + ", ".join(f"'k{i}': {i}" for i in range(8000)) + "}",
    "odd text": "名前 = 'température \"x\"\\n' 😀\n" * 3000,
}


def request_size(messages, info) -> int:
    texts = [getattr(message, "instructions", None) or "" for message in messages]
    texts += [part.content if isinstance(getattr(part, "content", None), str)
              else json.dumps(getattr(part, "content", None) or getattr(part, "args", None), default=str)
              for message in messages for part in message.parts]
    tools = [*info.function_tools, *info.output_tools]
    texts.append(json.dumps([(tool.name, tool.description, tool.parameters_json_schema) for tool in tools]))
    text = "\n".join(texts)
    return max(estimated_tokens(text), len(text) // 4)


def reads_the_source_twice_then_answers(sizes):
    """A model that reads the script with a tool twice in each turn, then answers at length."""

    def answer(messages, info):
        sizes.append(request_size(messages, info))
        calls_this_turn = 0
        for message in reversed(messages):
            if isinstance(message, ModelRequest) and any(isinstance(part, UserPromptPart) for part in message.parts):
                break
            calls_this_turn += isinstance(message, ModelRequest) and any(
                isinstance(part, ToolReturnPart) for part in message.parts)
        if calls_this_turn < 2:
            return tool_call("get_source_code")
        return tool_call(info.output_tools[0].name, {"message": "Here is what I found. " * 300})

    return answer


@pytest.mark.parametrize("source", list(SOURCES), ids=list(SOURCES))
def test_twenty_turns_with_long_tool_outputs_each_fit_the_context(with_key, chat, tmp_path, source):
    script = tmp_path / "pipeline.py"
    script.write_text(SOURCES[source], encoding="utf-8")
    sizes: list[int] = []
    with chat_handler.base_agent.override(model=ScriptedModel(reads_the_source_twice_then_answers(sizes)).model):
        for turn in range(20):
            (reply,) = chat({"filename": str(script), "message": f"question {turn}: " + "why? " * 200,
                             "option": "general_chat"})
            assert reply["message"].startswith("Here is what I found."), reply
    assert len(sizes) == 60 and max(sizes) <= CONTEXT_TOKENS, sizes
    kept = chat_handler.history[str(script)]
    sent = repr(kept)
    # The latest turn is kept whole; earlier turns are left out, and a note counts them.
    assert "question 19: why?" in sent and "question 0: why?" not in sent
    assert "earlier turns of this conversation left out here to fit the prompt." in sent
    assert "left out here to fit the prompt]" in sent  # the source as a tool gave it, cut


def test_a_short_conversation_is_sent_as_it_was(with_key, chat, tmp_path):
    script = tmp_path / "small.py"
    script.write_text("x = 1\n", encoding="utf-8")
    sizes: list[int] = []
    scripted = ScriptedModel(reads_the_source_twice_then_answers(sizes))
    with chat_handler.base_agent.override(model=scripted.model):
        for turn in range(3):
            chat({"filename": str(script), "message": f"question {turn}", "option": "general_chat"})
    last_request, _ = scripted.requests[-1]
    sent = repr(last_request)
    assert all(f"question {turn}" in sent for turn in range(3))
    assert "left out" not in sent and sent.count("x = 1") == 6
