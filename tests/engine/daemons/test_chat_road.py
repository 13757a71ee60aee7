"""The chat and the assessment action over real sockets, with every LLM played by a scripted model."""

from __future__ import annotations

import ast
import json
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parent / "scripts"
SCRIPT = str(SCRIPTS / "upstream_outlier.py")
ENTRY = [str(Path(__file__).resolve().parent / "scripted_chat_daemon.py")]
API_KEY = "sk-scripted-0123456789abcdef"
SECTIONS = ["summary", "immediate_fixes", "lineage_review", "code_quality_and_maintain", "model_and_analysis",
            "efficiency"]
TITLES = ["Summary", "Immediate Fixes", "Analysis of Lineage", "Code Quality and Maintainability",
          "Assessment of Models", "Analysis of Performance and Optimization Opportunities"]


def _after_a_scan(start_extension, llm_enabled: str):
    """A daemon that has scanned the script, with what it published so far forgotten."""
    extension = start_extension(env={"OVIX_LLM_ENABLED": llm_enabled, "OPENAI_API_KEY": API_KEY}, entry=ENTRY)
    extension.send({"action": "scan", "path": {"file": SCRIPT, "workspace": str(SCRIPTS)}})
    assert extension.recv()["type"] == "df_lineage"
    assert extension.recv()["type"] == "recommendations"
    extension.published = []
    return extension


@pytest.fixture
def scanned(start_extension):
    extension = _after_a_scan(start_extension, "1")
    yield extension
    assert not any(API_KEY in json.dumps(reply) for reply in extension.published)


def turn(extension, request: dict, replies: int = 1) -> list[dict]:
    extension.send({"action": "llm_chat", "filename": SCRIPT, **request})
    received = [extension.recv() for _ in range(replies)]
    extension.published += received
    return received


def chat_model_view(extension, message: str) -> dict:
    (reply,) = turn(extension, {"message": message, "option": "general_chat"})
    assert list(reply) == ["id", "type", "filename", "message", "suggested_changes", "options"]
    return json.loads(reply["message"])


def test_free_chat_dsa_plus_and_assessment(scanned):
    first = chat_model_view(scanned, "What does this script do?")
    second = chat_model_view(scanned, "And then?")
    assert first["prompts"] == ["What does this script do?"]
    assert second["prompts"] == ["What does this script do?", "And then?"]

    pieces = turn(scanned, {"message": "go", "option": "dsa_plus"}, replies=19)
    assert all(piece["exportName"] == "analyse-code.md" for piece in pieces[:-1])
    assert pieces[-1]["message"] == "What would you like to do?"
    comparison = pieces[-2]["message"]
    assert comparison.startswith("## Code Comparison\n")
    fixed_code = comparison.split("### Fixed Code\n\n```python\n")[1].removesuffix("\n```\n\n\n")
    ast.parse(fixed_code)
    assert "shifted = cleaned.copy()" in fixed_code

    # The pipeline ran in the script's folder and gave the daemon back its own.
    after = chat_model_view(scanned, "Anything else?")
    assert (after["cwd"], after["path"]) == (first["cwd"], first["path"])

    report, menu = turn(scanned, {"message": "m", "option": "assess_quality"}, replies=2)
    assert report["exportName"] == "code-quality.md"
    assert report["message"] == "# Code quality Report\n\n" + "".join(
        f"## {title}\n\n{section} reviewed\n\n" for title, section in zip(TITLES, SECTIONS))

    scanned.send({"action": "run_assessment_agent", "path": SCRIPT})
    reply = scanned.recv()
    scanned.published.append(reply)
    assert reply == {"type": "assessment_result",
                     "result": {"state": "completed", "test_id": SCRIPT,
                                "result": [{"title": name, "body": f"{name} reviewed"} for name in SECTIONS]},
                     "filename": SCRIPT}


NO_FILE = 'No file provided: the request needs the scanned file\'s path under "path"\n'


def test_the_assessment_of_no_file_or_a_file_never_scanned_is_a_clear_error_reply(start_extension):
    extension = start_extension(env={"OVIX_LLM_ENABLED": "1", "OPENAI_API_KEY": API_KEY}, entry=ENTRY)
    for request, path, reason in [
        ({"path": "never_scanned.py"}, "never_scanned.py",
         "Scan results not found for file 'never_scanned.py': scan it first\n"),
        ({}, None, NO_FILE),
        ({"path": None}, None, NO_FILE),
        ({"path": ["a.py"]}, ["a.py"], NO_FILE),
    ]:
        reply = extension.request({"action": "run_assessment_agent", **request})
        assert reply == {"type": "assessment_error", "result": {"state": "error", "result": [reason]},
                         "filename": path}, request
    assert extension.request({"action": "ping"}) == {"type": "pong", "result": None}
    assert not any("Request failed" in line for line in extension.daemon.lines)


def test_with_the_llm_features_off_every_agent_action_says_so_and_sends_nothing(start_extension):
    # The scripted models answer whatever reaches them: any answer but the notices means a request
    # went out. The key is there; only the switch is off.
    extension = _after_a_scan(start_extension, "0")
    notice = ("LLM features are off: turn them on in the settings (or set OVIX_LLM_ENABLED=1 in the environment) to "
              "use the chat.")
    for request in ({}, {"message": "What does this script do?"},
                    *({"message": "go", "option": option} for option in
                      ("general_chat", "dsa_plus", "assess_quality", "generate_documentation",
                       "generate_documentation:technical"))):
        replies = turn(extension, request)
        assert [(reply["type"], reply["message"]) for reply in replies] == [("llm_chat_response", notice)], request
        extension.assert_silent(0.5)
    reply = extension.request({"action": "run_assessment_agent", "path": SCRIPT})
    assert reply == {"type": "assessment_error", "result": {"state": "error", "result": [
        "The LLM agents are off: turn them on in the settings (or set OVIX_LLM_ENABLED=1 in the environment) to "
        "use them.\n"]}, "filename": SCRIPT}
    assert extension.request({"action": "ping"}) == {"type": "pong", "result": None}
