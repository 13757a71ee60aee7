"""One chat turn: notices, menus, reports, free conversation with history, and the error reply."""

from __future__ import annotations

import uuid

import pytest
from pydantic_ai.messages import ModelResponse, TextPart, ToolCallPart
from pydantic_ai.models.test import TestModel

from ovix_vantrel.engine.daemons.request_handlers import chat_handler
from tests.agent.scripted_models import ScriptedModel, tool_call, user_prompt

NO_FILE = "No file selected. Open a file first to get recommendations."
NO_KEY = ("The LLM agents are on but no API key is set: set one in the settings (AGENT_API_KEY, GOOGLE_API_KEY, "
          "OPENAI_API_KEY or ANTHROPIC_API_KEY) to use them.")
MAIN_OPTIONS = [{"id": "dsa_plus", "text": "Test and fix my pipeline"},
                {"id": "generate_documentation", "text": "Document my code"},
                {"id": "assess_quality", "text": "Assess my code"},
                {"id": "general_chat", "text": "Something else..."}]
DOC_OPTIONS = [{"id": "generate_documentation:technical", "text": "Generate technical documentation for this code"},
               {"id": "generate_documentation:business", "text": "Generate business documentation for this code"}]


def without_id(reply: dict) -> dict:
    assert str(uuid.UUID(reply["id"], version=4)) == reply["id"]
    return {key: value for key, value in reply.items() if key != "id"}


def menu(filename, greeting=False):
    message = ("Welcome to the Ovix Vantrel Base Chat!\n\n" if greeting else "") + "What would you like to do?"
    return {"type": "llm_chat_response", "filename": filename, "message": message, "options": MAIN_OPTIONS}


@pytest.mark.parametrize("request_", [
    {}, {"filename": "???", "message": "hi", "option": "dsa_plus"}, {"message": "hi"}, {"filename": None},
])
def test_without_a_file_the_turn_is_one_notice(with_key, chat, request_):
    replies = chat(request_)
    assert [without_id(reply) for reply in replies] == [
        {"type": "llm_chat_response", "filename": "???", "message": NO_FILE}]
    assert list(replies[0]) == ["id", "type", "filename", "message"]


@pytest.mark.parametrize("request_", [
    {"filename": "a.py"}, {"filename": "a.py", "message": "hi"}, {"filename": "a.py", "message": "x", "option": "dsa_plus"},
])
def test_without_a_key_the_turn_is_one_notice(chat, request_):
    assert [without_id(reply) for reply in chat(request_)] == [
        {"type": "llm_chat_response", "filename": "a.py", "message": NO_KEY}]


def test_an_empty_key_is_no_key(chat, chat_env):
    chat_env.setenv("AGENT_API_KEY", "")
    assert without_id(chat({"filename": "a.py"})[0])["message"] == NO_KEY


@pytest.mark.parametrize("request_, expected", [
    ({"filename": "a.py"}, [menu("a.py", greeting=True)]),
    ({"filename": "a.py", "message": "???", "option": "assess_quality"}, [menu("a.py", greeting=True)]),
    ({"filename": "a.py", "message": "m", "option": "generate_documentation"},
     [{"type": "llm_chat_response", "filename": "a.py",
       "message": "## Generate Documentation\n\nWhat are you interested in?", "options": DOC_OPTIONS}]),
    ({"filename": "a.py", "message": "m", "option": "assess_quality"},
     [{"type": "llm_chat_response", "filename": "a.py", "message": "Scan file first!", "export": True,
       "exportName": "code-quality.md"}, menu("a.py")]),
])
def test_menus_and_reports(with_key, chat, request_, expected):
    replies = chat(request_)
    assert [without_id(reply) for reply in replies] == expected
    assert len({reply["id"] for reply in replies}) == 1


@pytest.mark.parametrize("kind", ["technical", "business"])
def test_without_a_documentation_agent_the_report_says_so(with_key, agents_unavailable, chat, kind):
    replies = chat({"filename": "a.py", "message": "m", "option": f"generate_documentation:{kind}"})
    assert [without_id(reply) for reply in replies] == [
        {"type": "llm_chat_response", "filename": "a.py", "message": "Failed to init documentation agent",
         "export": True, "exportName": f"{kind}-documentation.md"}, menu("a.py")]


def test_turns_get_different_ids(with_key, chat):
    assert chat({"filename": "a.py"})[0]["id"] != chat({"filename": "a.py"})[0]["id"]


def answer_with(message):
    def answer(messages, info):
        return tool_call(info.output_tools[0].name, {"message": message})
    return answer


def test_free_chat_keeps_one_copy_of_each_earlier_turn_per_file(with_key, chat):
    scripted = ScriptedModel(answer_with("first answer"), answer_with("second answer"), answer_with("other file"))
    with chat_handler.base_agent.override(model=scripted.model):
        first = chat({"filename": "a.py", "message": "first question", "option": "general_chat"})
        second = chat({"filename": "a.py", "message": "second question"})
        other = chat({"filename": "b.py", "message": "about b", "option": "anything"})
    assert [without_id(reply) for reply in first] == [
        {"type": "llm_chat_response", "filename": "a.py", "message": "first answer", "suggested_changes": None,
         "options": None}]
    assert without_id(second[0])["message"] == "second answer" and without_id(other[0])["message"] == "other file"
    second_request, _ = scripted.requests[1]
    sent = repr(second_request)
    assert sent.count("first question") == 1 and sent.count("first answer") == 1
    assert user_prompt(second_request) == "second question"
    assert "first question" not in repr(scripted.requests[2][0])
    assert len(chat_handler.history["a.py"]) == 2 * len(chat_handler.history["b.py"])


def test_the_agent_answer_carries_changes_and_options(with_key, chat):
    fields = {"message": "Try this", "suggested_changes": [{"description": "d", "old_code": "a", "new_code": "b"}],
              "options": [{"id": "apply", "text": "Apply it"}]}
    with chat_handler.base_agent.override(model=ScriptedModel(fields).model):
        (reply,) = chat({"filename": "a.py", "message": "help"})
    assert without_id(reply) == {"type": "llm_chat_response", "filename": "a.py", **fields}


def test_a_failed_turn_is_one_error_reply_and_keeps_the_history(with_key, chat, caplog):
    with chat_handler.base_agent.override(model=ScriptedModel(answer_with("kept")).model):
        chat({"filename": "a.py", "message": "first"})
    kept = list(chat_handler.history["a.py"])
    with chat_handler.base_agent.override(model=ScriptedModel(RuntimeError("service down")).model):
        replies = chat({"filename": "a.py", "message": "second"})
    (reply,) = replies
    # The failure is named in one line; its traceback goes to the log only.
    assert reply == {"type": "llm_chat_response", "filename": "a.py", "error": "service down"}
    assert "RuntimeError: service down" in caplog.text
    assert chat_handler.history["a.py"] == kept


def _reply(*parts, finish_reason=None):
    return lambda messages, info: ModelResponse(parts=list(parts), finish_reason=finish_reason)


@pytest.mark.parametrize("answer, field, text", [
    (_reply(TextPart("")), "error", "The model's reply was empty (2 attempts)"),
    # Blank space is no answer either: named, never shown as a blank reply.
    (_reply(TextPart(" \n\t \n")), "error", "The model's reply was empty"),
    # Shown as far as it came, and said to be cut off.
    (_reply(TextPart("The columns in the table are:"), finish_reason="length"), "message",
     "The columns in the table are:\n\n*(This reply was cut off at the model's token limit: it is incomplete.)*"),
    (_reply(ToolCallPart("dsa_plus", {"path": "loans.py"})), "error",
     "The model's call of \"Test and fix my pipeline\" could not be carried out: the call's arguments are not what "
     "it takes (path: Extra inputs are not permitted)"),
    (_reply(ToolCallPart("run_tests", {})), "error",
     "The model called a tool the chat does not have ('run_tests'), and could not be brought to use one it has"),
], ids=["empty", "blank", "cut off", "tool arguments", "unknown tool"])
def test_each_failure_of_the_free_chat_is_named(with_key, chat, answer, field, text):
    with chat_handler.base_agent.override(model=ScriptedModel(answer).model):
        (reply,) = chat({"filename": "a.py", "message": "Which columns?", "option": "general_chat"})
    assert reply[field] == text, reply
    assert "pydantic" not in str(reply) and "retries" not in str(reply)


def test_the_chat_agent_has_four_tools_without_parameters(with_key, chat):
    def list_tools(messages, info):
        list_tools.tools = [(tool.name, tool.description, tool.parameters_json_schema.get("properties"))
                            for tool in info.function_tools]
        return tool_call(info.output_tools[0].name, {"message": "ok"})

    with chat_handler.base_agent.override(model=ScriptedModel(list_tools).model):
        chat({"filename": "a.py", "message": "what can you do?"})
    assert list_tools.tools == [
        ("assess_quality_tool", "Assesses the quality of the user's code returning a markdown flavour report", {}),
        ("generate_code_documentation_tool",
         "Generate technical or business code documentation returning a markdown string", {}),
        ("get_source_code", "Get the source code of the user's script as a plain string", {}),
        ("dsa_plus", "Analyse Python code and generate AI powered fixes", {}),
    ]


def test_a_key_quoted_by_a_failure_is_masked_in_the_error_reply(with_key, chat, caplog):
    key = "sk-test-0123456789abcdef"
    with chat_handler.base_agent.override(model=ScriptedModel(RuntimeError(f"Incorrect API key: {key}")).model):
        (reply,) = chat({"filename": "a.py", "message": "hi"})
    assert reply["error"] == "Incorrect API key: sk-...cdef"
    assert key not in caplog.text and "sk-...cdef" in caplog.text


def test_an_answer_without_a_message_never_reaches_the_user(with_key, chat):
    scripted = ScriptedModel({"options": [{"id": "x", "text": "y"}]})
    with chat_handler.base_agent.override(model=scripted.model):
        (reply,) = chat({"filename": "a.py", "message": "hi"})
    assert "error" in reply and "message" not in reply
    assert len(scripted.requests) > 1  # sent back before giving up


def test_any_answer_of_the_output_schema_is_published(with_key, chat):
    with chat_handler.base_agent.override(model=TestModel(call_tools=[])):
        (reply,) = chat({"filename": "a.py", "message": "hi"})
    assert list(reply) == ["id", "type", "filename", "message", "suggested_changes", "options"]
    assert isinstance(reply["message"], str)


def test_documentation_kinds_keep_their_values():
    assert (chat_handler.DocType.BUSINESS.value, chat_handler.DocType.TECHNICAL.value) == (0, 1)
