"""Code fixes over real sockets: scan, test, root-cause analysis, then "run_dsa" with a scripted model."""

from __future__ import annotations

import ast
import json
from pathlib import Path

import pytest

from ovix_vantrel.engine.utils.code_utils import apply_code_fix, verify_code

HERE = Path(__file__).resolve().parent
SCRIPTS = HERE / "scripts"
SCRIPT = SCRIPTS / "upstream_outlier.py"
SCRIPTED_DAEMON = [str(HERE / "scripted_fix_daemon.py")]
API_KEY = "sk-test-4f1c9b2e7a5d8c3e-never-shown"
PONG = {"type": "pong", "result": None}


@pytest.fixture
def llm_extension(start_extension):
    return start_extension({"OVIX_LLM_ENABLED": "1", "OPENAI_API_KEY": API_KEY}, entry=SCRIPTED_DAEMON)


def dsa_request(record, rca_config, path=str(SCRIPT)):
    return {"action": "run_dsa", "test_id": record["test_id"], "path": path, "test_config": record["content"],
            "rca_config": rca_config}


def test_a_failed_test_gets_a_checked_fix_for_its_root_cause(llm_extension, fail_z_score):
    extension = llm_extension
    record, result = fail_z_score(extension)
    rca_config = result["rca_config"]
    replies = [extension.request(dsa_request(record, rca_config))]
    assert replies[0]["type"] == "rca_result", replies[0]
    assert list(replies[0]["result"]) == ["result", "state", "test_id", "interpretation", "rca_subgraph"]
    replies.append(extension.recv())
    dsa = replies[1]
    assert dsa["type"] == "dsa_result" and dsa["filename"] == str(SCRIPT), dsa
    fix = dsa["result"]
    assert list(fix) == ["state", "test_id", "code_fix", "original", "originalLine", "originalStartLine",
                         "originalStartColumn", "originalEndLine", "originalEndColumn", "description",
                         "inputTokens", "outputTokens"]
    # The issue entered on line 10, where `shifted` is made.
    assert fix["state"] == "completed" and fix["test_id"] == record["test_id"]
    assert fix["code_fix"] == "shifted = cleaned.copy()"
    # The file's own text; lines count from 1, columns from 0, and the end column is just past the end.
    assert fix["original"] == 'shifted = cleaned.replace({"age": {cleaned["age"].iloc[0]: 900.0}})'
    assert (fix["originalLine"], fix["originalStartLine"], fix["originalStartColumn"], fix["originalEndLine"],
            fix["originalEndColumn"]) == (10, 10, 0, 10, 67)
    assert fix["inputTokens"] > 0 and fix["outputTokens"] > 0
    # The model's first answer did not parse: it was asked again, and only the second reached the reply.
    extension.daemon.wait_for_line(lambda line: line == "Response from agent received")
    assert [line for line in extension.daemon.lines if line.startswith("Scripted model request")] == [
        "Scripted model request 1", "Scripted model request 2"]

    # Written in where the extension would write it, the fix leaves a script that parses and is clean.
    source = SCRIPT.read_text()
    assert source.splitlines()[9][fix["originalStartColumn"]:fix["originalEndColumn"]] == fix["original"]
    fixed = apply_code_fix(source, fix["code_fix"], fix["originalStartLine"], fix["originalStartColumn"],
                           fix["originalEndLine"], fix["originalEndColumn"])
    ast.parse(fixed)
    assert verify_code(fixed) == (0, "", "")
    assert fixed.splitlines()[9] == "shifted = cleaned.copy()"
    assert SCRIPT.read_text() == source  # the user's file is never written

    replies.append(extension.request({"action": "get_llm_status"}))
    assert replies[-1] == {"type": "llm_enabled", "llm_enabled": True, "llm_provider": "openai",
                           "llm_key": "sk-...hown", "llm_switched_on": True}
    assert all(API_KEY not in json.dumps(reply) for reply in replies)
    assert all(API_KEY not in line for line in extension.daemon.lines)
    assert extension.request({"action": "ping"}) == PONG


def test_an_unscanned_file_gets_one_failure_and_no_analysis(llm_extension):
    reply = llm_extension.request(dsa_request({"test_id": "t9", "content": {}}, {}, path="never.py"))
    assert reply == {"type": "dsa_failure", "result": {"state": "error", "result": "Scan results not found for file",
                                                       "test_id": "t9"}, "filename": "never.py"}
    llm_extension.assert_silent()
    assert [line for line in llm_extension.daemon.lines if "Scripted model" in line] == []


def test_fix_records_of_the_wrong_shape_are_reported_as_a_malformed_reply(start_extension, fail_z_score):
    records = [{"object_id": "the shifted frame", "code_fix_description": "no code given"}]
    extension = start_extension({"OVIX_LLM_ENABLED": "1", "OPENAI_API_KEY": API_KEY,
                                 "SCRIPTED_FIX_RECORDS": json.dumps(records)}, entry=SCRIPTED_DAEMON)
    record, result = fail_z_score(extension)
    assert extension.request(dsa_request(record, result["rca_config"]))["type"] == "rca_result"
    reply = extension.recv()
    assert reply == {"type": "dsa_failure", "filename": str(SCRIPT), "result": {
        "state": "error", "test_id": record["test_id"],
        "result": "The model's reply did not have the expected shape after multiple attempts: "
                  "code_fixes.0.object_id: Input should be a valid integer, unable to parse string as an integer; "
                  "code_fixes.0.code_fix: Field required"}}
    assert extension.request({"action": "ping"}) == PONG
