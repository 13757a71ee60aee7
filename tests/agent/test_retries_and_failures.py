"""Which requests are sent again, and the one line that names each way an agent's call can fail."""

from __future__ import annotations

import asyncio

import httpx2
import pytest
from agent_doubles import scripted_agent_class
from pydantic_ai.messages import ModelResponse, TextPart, ToolCallPart
from pydantic_ai.models.function import FunctionModel
from scripted_models import ScriptedDocumentationAgent, ScriptedModel

from ovix_vantrel.agent import failures
from ovix_vantrel.agent.code_fix_base_agent import AbstractCodeFixAgent, FullCodeContext
from ovix_vantrel.agent.documentation_base_agent import DocumentationDeps
from ovix_vantrel.agent.implementations.code_assessment_agents.code_looping_agents import (
    AbstractBaseCodeLoopingAgent,
)
from ovix_vantrel.agent.prompts import PydanticPrompt
from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult
from ovix_vantrel.engine.utils.code_utils import CodeFixRegion
from ovix_vantrel.agent.failures import failure_line, named_reply_failure
from ovix_vantrel.agent.implementations import services
from ovix_vantrel.agent.implementations.services import RetryingTransport

CONNECTION_REFUSED = httpx2.ConnectError("connection refused")
READ_TIMEOUT = httpx2.ReadTimeout("timed out")


@pytest.mark.parametrize("outcomes, sent, answer", [
    ([500, 200], 2, 200),
    ([503, 429, 429], 3, 429),  # the last attempt's answer is the caller's, to be named
    ([CONNECTION_REFUSED, 200], 2, 200),
    ([httpx2.ConnectTimeout("no connection"), 200], 2, 200),
    # The service had the request and took too long: sending it again would only double the wait.
    ([READ_TIMEOUT, 200], 1, READ_TIMEOUT),
    ([400, 200], 1, 400),
    ([CONNECTION_REFUSED] * 3, 3, CONNECTION_REFUSED),
])
@pytest.mark.parametrize("asynchronous", [False, True])
def test_only_refusals_for_load_and_lost_connections_are_sent_again(monkeypatch, outcomes, sent, answer,
                                                                     asynchronous):
    monkeypatch.setattr(services, "FIRST_PAUSE_S", 0.0)
    calls = []

    def answer_next(request):
        outcome = outcomes[len(calls)]
        calls.append(request)
        if isinstance(outcome, Exception):
            raise outcome
        return httpx2.Response(outcome, json={})

    transport = RetryingTransport(httpx2.MockTransport(answer_next), retries=2)
    request = httpx2.Request("POST", "http://127.0.0.1/v1/chat/completions", json={"model": "m"})
    try:
        if asynchronous:
            response = asyncio.run(transport.handle_async_request(request))
        else:
            response = transport.handle_request(request)
    except httpx2.TransportError as error:
        assert error is answer
    else:
        assert response.status_code == answer
    assert len(calls) == sent


def response(*parts, finish_reason=None):
    return ModelResponse(parts=list(parts), finish_reason=finish_reason)


GAVE_UP = Exception("Exceeded maximum output retries (2)")
PROSE_TEXT = "The code looks fine. " * 10


@pytest.mark.parametrize("replies, line", [
    ([response(TextPart(PROSE_TEXT))] * 3,
     f"{failures.PROSE} (3 attempts): \"{' '.join(PROSE_TEXT.split())[:119]}…\""),
    ([response(TextPart("  "))], failures.EMPTY),
    ([response(), response()], failures.EMPTY + " (2 attempts)"),
    ([response(ToolCallPart("final_result", '{"code_fixes": '), finish_reason="length")], failures.CUT_OFF),
    # A reply of the asked-for kind that was refused is the caller's to name.
    ([response(TextPart("thinking aloud"), ToolCallPart("final_result", "{}"))], None),
    ([], None),
])
def test_a_run_that_gave_up_is_named_for_what_came_instead(replies, line):
    named = named_reply_failure(GAVE_UP, replies)
    assert (None if named is None else failure_line(named)) == line


class StatusError(Exception):
    """What a client library raises for an error status (named as the OpenAI client names it)."""

    def __init__(self, status_code, body):
        super().__init__(f"Error code: {status_code}")
        self.status_code, self.body = status_code, body


StatusError.__name__ = "APIStatusError"
TOO_LONG_BODY = {"error": {"message": "This model's maximum context length is 8192 tokens. However, your messages "
                                      "resulted in 9001 tokens.", "code": "context_length_exceeded"}}


@pytest.mark.parametrize("error, line", [
    (StatusError(400, TOO_LONG_BODY),
     f"{failures.TOO_LONG}: The LLM service answered HTTP 400: This model's maximum context length is 8192 tokens. "
     "However, your messages resulted in 9001 tokens."),
    (StatusError(400, {"error": {"message": "llama.cpp: the request exceeds the available context size, "
                                            "input is too long"}}),
     f"{failures.TOO_LONG}: The LLM service answered HTTP 400: llama.cpp: the request exceeds the available "
     "context size, input is too long"),
    (StatusError(404, {"error": {"message": "The model `gpt-4o` does not exist."}}),
     "The LLM service answered HTTP 404: The model `gpt-4o` does not exist."),
    (StatusError(400, {"error": {"message": "Invalid value for 'temperature'"}}),
     "The LLM service answered HTTP 400: Invalid value for 'temperature'"),
])
def test_a_refusal_for_size_is_named_as_such(error, line):
    assert failure_line(error) == line


def test_the_runtimes_advice_on_a_setting_that_does_not_exist_is_never_shown():
    from pydantic_ai.exceptions import OutputTokenLimitExceeded

    error = OutputTokenLimitExceeded("Model token limit (provider default) exceeded. Increase the `max_tokens` "
                                     "model setting")
    assert failure_line(error) == failures.CUT_OFF


REPORT_TEXT = " ".join(f"The script does step number {number} of the work as planned." for number in range(8))


def cut_off_reply(fields):
    """A reply of the asked-for kind, complete as it reads, that the service ended at the model's token limit."""
    return lambda messages, info: response(ToolCallPart(info.output_tools[0].name, fields), finish_reason="length")


def code_fix_run(model):
    class Agent(scripted_agent_class(AbstractCodeFixAgent, None)):
        def get_model(self, api_key, model_name, settings):
            return model

    region = CodeFixRegion(code="raw = pd.DataFrame()", start_line=2, start_column=0, end_line=2, end_column=20)
    context = FullCodeContext(original_code="import pandas as pd\nraw = pd.DataFrame()\n", code_fix_regions={1: region},
                              test_result_metadata={1: {}}, dataset_metadata={1: {}}, code_scan_results=None)
    return asyncio.run(Agent(api_key="sk-test").query_async(PydanticPrompt(), code_context=context))


def assessment_run(model):
    return asyncio.run(AbstractBaseCodeLoopingAgent(model).query_async("x = 1", CodeScannerResult()))


def documentation_run(model):
    scripted = ScriptedModel(None)
    scripted.model = model
    agent = ScriptedDocumentationAgent(scripted)
    return asyncio.run(agent.technical_query_tool(deps=DocumentationDeps(code="x = 1", scan_results=CodeScannerResult())))


@pytest.mark.parametrize("run_agent, fields", [
    (code_fix_run, {"code_fixes": [{"object_id": 1, "code_fix": "raw = pd.DataFrame({'a': [1]})",
                                    "code_fix_description": "d"}]}),
    (assessment_run, {name: REPORT_TEXT for name in ("summary", "immediate_fixes", "lineage_review",
                                                     "code_quality_and_maintain", "model_and_analysis", "efficiency")}),
    (documentation_run, {"documentation": REPORT_TEXT}),
], ids=["code fix", "assessment", "technical documentation"])
def test_every_agent_names_a_reply_cut_off_at_the_token_limit(run_agent, fields):
    with pytest.raises(failures.CutOffReplyError) as caught:
        run_agent(FunctionModel(cut_off_reply(fields)))
    assert failure_line(caught.value) == failures.CUT_OFF


def no_fields(messages, info):
    return response(ToolCallPart(info.output_tools[0].name, "{}"))


@pytest.mark.parametrize("run_agent, fields", [
    (code_fix_run, "code_fixes: Field required"),
    (assessment_run, "; ".join(f"{name}: Field required" for name in (
        "summary", "immediate_fixes", "lineage_review", "code_quality_and_maintain", "model_and_analysis",
        "efficiency"))),
    (documentation_run, "documentation: Field required"),
], ids=["code fix", "assessment", "technical documentation"])
def test_every_agent_names_a_malformed_reply_by_its_fields(run_agent, fields):
    with pytest.raises(failures.ReplyFailure) as caught:
        run_agent(FunctionModel(no_fields))
    assert failure_line(caught.value) == ("The model's reply did not have the expected shape after multiple "
                                          "attempts: " + fields)
