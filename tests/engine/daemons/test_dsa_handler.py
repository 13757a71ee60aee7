"""The "run_dsa" handler in process, on a real scan and analysis, with scripted models."""

from __future__ import annotations

import asyncio
import copy
import re
from pathlib import Path

import pytest
from pydantic_ai.messages import ModelResponse, ToolCallPart
from pydantic_ai.models.function import FunctionModel

from ovix_vantrel.agent.implementations.code_reconciliation_agents import PydanticCodeReconciliationAgentProvider
from ovix_vantrel.agent.implementations.pydantic_agent import (
    PydanticCodeFixAgentProvider,
    PydanticOpenAICodeFixAgent,
)
from ovix_vantrel.engine.daemons import utils
from ovix_vantrel.engine.daemons.request_handlers import handle_run_dsa, handle_update_llm_config
from ovix_vantrel.engine.daemons.scan_store import ScanStore

from .llm_standin import code_snippets

SCRIPT = Path(__file__).resolve().parent / "scripts" / "upstream_outlier.py"
API_KEY = "sk-test-0a1b2c3d4e5f-whole-key"


class Publisher:
    def __init__(self) -> None:
        self.sent: list[dict] = []

    def send_json(self, obj, flags=0, **kwargs) -> None:
        self.sent.append(obj)


NOTEBOOK = SCRIPT.with_name("planted_cells.ipynb")


def failed_test_of(script: Path):
    """A scan of the script and a failed z-score test on its last frame, with its RCA plan."""
    from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner

    with utils.chdir_project_workspace(str(script), str(script.parent)):
        scan = utils.scan_file(DebuggerCodeScanner(), str(script))
    records = utils.generate_recommendations(utils.default_test_recommender_repo_factory(), scan)
    record = next(record for record in records
                  if record["ovix_api"] == "ovix.z_score" and "selected =" in record["code_line"])
    result = utils.run_test(scan_results=scan, rca_recommender=utils.default_rca_recommender_repo_factory(),
                            line_number=record["line_no"], test_config=copy.deepcopy(record["content"]),
                            telemetry=None)
    return scan, record, result["rca_config"]


@pytest.fixture(scope="module")
def failed_test():
    return failed_test_of(SCRIPT)


def request(failed_test, path=str(SCRIPT), **fields) -> dict:
    _, record, rca_config = failed_test
    return {"action": "run_dsa", "test_id": "t-1", "path": path, "test_config": copy.deepcopy(record["content"]),
            "rca_config": copy.deepcopy(rca_config), **fields}


@pytest.fixture
def scripted_agent(monkeypatch):
    """Installs a code-fix agent whose model runs ``answer`` and counts its requests."""
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    monkeypatch.setenv("OPENAI_API_KEY", API_KEY)
    asked = []

    def install(answer):
        def model_function(messages, info):
            asked.append(messages)
            return ModelResponse(parts=[ToolCallPart(tool_name=info.output_tools[0].name,
                                                     args=answer(messages))])

        class Scripted(PydanticOpenAICodeFixAgent):
            def get_model(self, api_key, model_name, settings):
                return FunctionModel(model_function)

        monkeypatch.setattr(PydanticCodeFixAgentProvider, "_instance", Scripted(api_key=API_KEY))
        return asked

    yield install
    PydanticCodeFixAgentProvider.reset()


def run(failed_test, script=SCRIPT, **overrides) -> list[dict]:
    scan, _, _ = failed_test
    publisher = Publisher()
    overrides.setdefault("path", str(script))
    asyncio.run(handle_run_dsa(action_json=request(failed_test, **overrides),
                               scan_results_dict=ScanStore({str(script): scan, "empty.py": None}),
                               publisher_socket=publisher))
    return publisher.sent


def copy_answer(messages):
    """Each snippet's statement, its value copied from the frame it is made of."""
    snippets = [(object_id, re.match(r"(\w+) = (\w+)\.", code))
                for object_id, code in code_snippets(messages[-1].instructions)]
    return {"code_fixes": [{"object_id": object_id, "code_fix": f"{found[1]} = {found[2]}.copy()",
                            "code_fix_description": "keeps the values"} for object_id, found in snippets if found]}


def test_a_fix_in_a_notebook_names_its_cell_as_recommendations_do(scripted_agent):
    scripted_agent(copy_answer)
    sent = run(failed_test_of(NOTEBOOK), script=NOTEBOOK)
    assert [reply["type"] for reply in sent] == ["rca_result", "dsa_result"], sent
    fix = sent[1]["result"]
    assert fix["code_fix"] == "shifted = cleaned.copy()"
    # The planted statement is the second line of the notebook's fourth cell.
    assert (fix["cell_index"], fix["cell_line_number"]) == (3, 2)


@pytest.mark.parametrize("rca_config, message", [
    # What a test that found no issues records: nothing to trace.
    (None, utils.NO_ROOT_CAUSE_TO_FIND),
    ({"nodes": "all"}, 'The request\'s "rca_config" is not a root-cause configuration: '),
])
def test_an_analysis_that_cannot_start_is_named_in_words(failed_test, scripted_agent, rca_config, message):
    asked = scripted_agent(copy_answer)
    sent = run(failed_test, rca_config=rca_config)
    [failure] = sent
    assert failure["type"] == "dsa_failure" and failure["result"]["result"].startswith(message), failure
    assert "validation error" not in failure["result"]["result"]
    assert asked == []


def test_a_model_that_never_gets_it_right_ends_in_a_failure_after_the_analysis(failed_test, scripted_agent, capsys):
    asked = scripted_agent(lambda messages: {"code_fixes": []})
    sent = run(failed_test)
    assert [reply["type"] for reply in sent] == ["rca_result", "dsa_failure"]
    # The refusal's reason, not a claim that the code was invalid.
    refused = sent[1]["result"]["result"]
    assert re.fullmatch(r"The model's code fix was refused \(3 attempts\): No code fix was given for dataset "
                        r"id\(s\) \d+\. Give exactly one code fix per code snippet\.", refused), refused
    assert sent[1] == {"type": "dsa_failure", "result": {"state": "error", "result": refused, "test_id": "t-1"},
                       "filename": str(SCRIPT)}
    assert len(asked) == 3
    lines = capsys.readouterr().out.splitlines()
    assert lines[-2:] == ["DSA Exception on : t-1", f"Exception: {refused}"]
    assert lines[:4] == ["RCA started on failed test : t-1", "RCA finished on failed test : t-1",
                         "RCA published on failed test : t-1", "Preparing prompt"]


def test_a_service_error_quoting_the_key_is_published_without_it(failed_test, scripted_agent, capsys):
    def refuse(messages):
        raise PermissionError(f"Incorrect API key provided: {API_KEY}")

    scripted_agent(refuse)
    sent = run(failed_test)
    assert sent[-1]["result"]["result"] == "Incorrect API key provided: sk-...-key"
    assert API_KEY not in capsys.readouterr().out


@pytest.mark.parametrize("path, message", [("never.py", "Scan results not found for file"),
                                           ("empty.py", "Scan results not found for file")])
def test_no_scan_no_analysis(failed_test, scripted_agent, path, message):
    asked = scripted_agent(lambda messages: {"code_fixes": []})
    assert run(failed_test, path=path) == [{"type": "dsa_failure", "result": {
        "state": "error", "result": message, "test_id": "t-1"}, "filename": path}]
    assert asked == []


def test_no_dataset_statement_to_fix_asks_no_model(failed_test, scripted_agent, monkeypatch):
    from ovix_vantrel.engine.entities.results.rca_result import RCAResults

    monkeypatch.setattr(RCAResults, "get_terminal_node_context", lambda self: [])
    asked = scripted_agent(lambda messages: {"code_fixes": []})
    sent = run(failed_test)
    assert [reply["type"] for reply in sent] == ["rca_result", "dsa_failure"]
    assert sent[1]["result"]["result"] == "The root-cause analysis found no dataset statement to fix"
    assert asked == []


def test_an_agent_that_cannot_be_built_is_a_failure_reply(failed_test, monkeypatch):
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    monkeypatch.setenv("OPENAI_API_KEY", API_KEY)

    def refuse(self, api_key, model_name, settings):
        raise RuntimeError("client library missing")

    monkeypatch.setattr(PydanticOpenAICodeFixAgent, "get_model", refuse)
    PydanticCodeFixAgentProvider.reset()
    assert run(failed_test) == [{"type": "dsa_failure", "result": {
        "state": "error", "result": "client library missing", "test_id": "t-1"}, "filename": str(SCRIPT)}]


def test_switched_off_answers_at_once(failed_test, monkeypatch, capsys):
    monkeypatch.setenv("OVIX_LLM_ENABLED", "0")
    assert run(failed_test) == [{"type": "dsa_failure", "result": {
        "state": "error", "result": "The LLM agents are off: turn them on in the settings (or set "
                                    "OVIX_LLM_ENABLED=1 in the environment) to use them.",
        "test_id": "t-1", "filename": str(SCRIPT)}}]
    assert capsys.readouterr().out.splitlines() == ["DSA Exception on : t-1"]


def test_a_configuration_change_drops_every_agent_built(monkeypatch, tmp_path):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    for variable in utils.PROVIDER_KEY_VARIABLES:
        monkeypatch.delenv(variable, raising=False)
    monkeypatch.setenv("OVIX_LLM_ENABLED", "1")
    monkeypatch.setenv("OPENAI_API_KEY", "openai-key")
    fixer = PydanticCodeFixAgentProvider.get_instance()
    reconciler = PydanticCodeReconciliationAgentProvider.get_instance()
    try:
        handle_update_llm_config({"enableLLMIntegration": True, "provider": "anthropic", "apiKey": "anthropic-key"})
        assert PydanticCodeFixAgentProvider._instance is None
        assert PydanticCodeReconciliationAgentProvider._instance is None
        assert PydanticCodeFixAgentProvider.get_instance().get_provider_name() == "anthropic"
        assert PydanticCodeReconciliationAgentProvider.get_instance() is not reconciler
        assert fixer.get_provider_name() == "openai"
    finally:
        PydanticCodeFixAgentProvider.reset()
        PydanticCodeReconciliationAgentProvider.reset()
        monkeypatch.delenv("ANTHROPIC_API_KEY", raising=False)
