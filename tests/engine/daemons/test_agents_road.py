"""The agents over real sockets against a stand-in LLM service on the loopback interface: every reply
in time and named, nothing sent when the agents are off, no provider key in the scanned script's
environment, and a refused settings change leaving the settings file as it was."""

from __future__ import annotations

import html
import json
import os
import signal
import time
from pathlib import Path

import pytest

from .conftest import UPSTREAM_OUTLIER, child_processes, memory_holds, processes_below
from .llm_standin import PROSE, StandIn, prompt_tokens

HERE = Path(__file__).resolve().parent
SCRIPTS = HERE / "scripts"
API_KEY = "sk-standin-5e2b9c7d4a1f8e36-kept-secret"
MASKED = "sk-...cret"
PONG = {"type": "pong", "result": None}
# The service is given 2 s a request and one retry; a reply within this bound on a busy machine
# shows every wait was bounded (the client library's own default waits 600 s, three times).
REPLY_BOUND_S = 60.0


@pytest.fixture
def standin():
    service = StandIn()
    yield service
    service.close()


def data_dir(home: Path) -> Path:
    return home / "data" / "ovix_vantrel"


def write_settings(home: Path, **entries: str) -> Path:
    env_file = data_dir(home) / ".env"
    env_file.parent.mkdir(parents=True, exist_ok=True)
    env_file.write_text("".join(f"{name}={value}\n" for name, value in entries.items()))
    return env_file


def start_with_settings(start_extension, tmp_path, standin, env=None, entry=None, **entries):
    """A daemon whose key and service address come from its settings file, as the settings action
    stores them; the next home folder of `start_extension` is the one given the file."""
    home = tmp_path / f"home{len(list(tmp_path.glob('home*')))}"
    settings = {"OVIX_LLM_ENABLED": "1", "OPENAI_API_KEY": API_KEY, "OPENAI_BASE_URL": standin.base_url,
                "OVIX_LLM_TIMEOUT_S": "2", "OVIX_LLM_RETRIES": "1", **entries}
    # None leaves an entry out of the file.
    write_settings(home, **{name: value for name, value in settings.items() if value is not None})
    extension = start_extension(env={"OVIX_LLM_ENABLED": None, "OPENAI_API_KEY": None, "OPENAI_BASE_URL": None,
                                     **(env or {})}, entry=entry)
    assert extension.daemon.home == home
    return extension


def dsa_request(record, result):
    return {"action": "run_dsa", "test_id": record["test_id"], "path": str(UPSTREAM_OUTLIER),
            "test_config": record["content"], "rca_config": result["rca_config"]}


def dsa_reply(extension, record, result) -> tuple[dict, float]:
    """The code-fix reply to a failed test's "run_dsa" (after its "rca_result", unless the agents are off),
    and how long it took."""
    started = time.monotonic()
    extension.send(dsa_request(record, result))
    reply = extension.recv()
    if reply["type"] == "rca_result":
        reply = extension.recv(timeout=REPLY_BOUND_S * 3)
    return reply, time.monotonic() - started


@pytest.fixture
def failed_test(start_extension, tmp_path, standin, fail_z_score):
    extension = start_with_settings(start_extension, tmp_path, standin)
    record, result = fail_z_score(extension)
    return extension, record, result


CASES = [
    # mode, the reply's type, its text (the code fix for a result), how many requests the service saw
    ("fix", "dsa_result", "shifted = cleaned.copy()", 1),
    # The fix is taken out of its fence, prose and all, before it is checked.
    ("fenced", "dsa_result", "shifted = cleaned.copy()", 1),
    # A request that timed out is not sent again: the model would not answer it sooner.
    ("slow", "dsa_failure", "The LLM service did not answer within 2 s", 1),
    ("500", "dsa_failure", "The LLM service answered HTTP 500: The server had an error while processing your "
                           "request", 2),
    ("429", "dsa_failure", "The LLM service answered HTTP 429: Rate limit reached for requests", 2),
    # The service echoes the key it was sent: the reply shows it masked.
    ("401", "dsa_failure", f"The LLM service answered HTTP 401: Incorrect API key provided: {MASKED}.", 1),
    ("html", "dsa_failure", "The LLM service's reply could not be read", 1),
    ("bad_arguments", "dsa_failure", "The model's reply did not have the expected shape after multiple attempts: "
                                     "Invalid JSON", 3),
    ("empty", "dsa_failure", "The model's reply was empty (3 attempts)", 3),
    ("prose", "dsa_failure", "The model answered in prose, not with the structured reply this action needs "
                             "(3 attempts): \"The script looks fine to me", 3),
    ("length", "dsa_failure", "The model's reply was cut off at its token limit before it was complete", 1),
    ("not_python", "dsa_failure", "Agent failed to produce valid Python code after multiple attempts.", 3),
    # The statement given back as it was is no fix: never published.
    ("unchanged", "dsa_failure", "The model proposed no change to line 10 (3 attempts)", 3),
    ("missing_fields", "dsa_failure", "The model's reply did not have the expected shape after multiple attempts: "
                                      "code_fixes: Field required", 3),
]


@pytest.mark.parametrize("mode, kind, text, requests", CASES, ids=[case[0] for case in CASES])
def test_every_code_fix_reply_is_in_time_and_named(failed_test, standin, mode, kind, text, requests):
    extension, record, result = failed_test
    standin.mode, standin.delay_s = mode, 5.0
    reply, took = dsa_reply(extension, record, result)
    assert reply["type"] == kind, reply
    assert took < REPLY_BOUND_S, took
    if kind == "dsa_result":
        fix = reply["result"]
        assert fix["code_fix"] == text
        # The statement as the file writes it, lines from 1, columns from 0, the end just past it.
        line = UPSTREAM_OUTLIER.read_text().splitlines()[9]
        assert fix["original"] == line
        assert (fix["originalStartLine"], fix["originalStartColumn"], fix["originalEndLine"],
                fix["originalEndColumn"]) == (10, 0, 10, len(line))
    else:
        message = reply["result"]["result"]
        assert message.startswith(text), message
        assert "\n" not in message and "Traceback" not in message
    assert len(standin.agent_requests()) == requests
    assert all(request["authorization"] == f"Bearer {API_KEY}" for request in standin.agent_requests())
    # The daemon serves on after every outcome, and never shows the key.
    assert extension.request({"action": "ping"}) == PONG
    assert API_KEY not in json.dumps(reply)
    assert not any(API_KEY in line for line in extension.daemon.lines)


FAILURES = [
    ("slow", "The LLM service did not answer within 2 s"),
    ("500", "The LLM service answered HTTP 500: The server had an error while processing your request"),
    ("401", f"The LLM service answered HTTP 401: Incorrect API key provided: {MASKED}."),
    ("html", "The LLM service's reply could not be read"),
]


@pytest.mark.parametrize("mode, text", FAILURES, ids=[case[0] for case in FAILURES])
@pytest.mark.parametrize("action", ["assessment", "chat"])
def test_every_assessment_and_chat_failure_is_one_named_line(start_extension, tmp_path, standin, action, mode,
                                                             text):
    extension = start_with_settings(start_extension, tmp_path, standin)
    if action == "assessment":  # it needs a scan, and runs where the scan is kept
        extension.scan_script(UPSTREAM_OUTLIER)
    standin.mode, standin.delay_s = mode, 5.0
    started = time.monotonic()
    if action == "assessment":
        reply = extension.request({"action": "run_assessment_agent", "path": str(UPSTREAM_OUTLIER)})
        assert reply["type"] == "assessment_error", reply
        (message,) = reply["result"]["result"]
    else:
        reply = extension.request({"action": "llm_chat", "filename": str(UPSTREAM_OUTLIER), "message": "Why?",
                                   "option": "general_chat"})
        assert list(reply) == ["type", "filename", "error"], reply
        message = reply["error"]
    assert time.monotonic() - started < REPLY_BOUND_S
    assert message.rstrip("\n").startswith(text) and "Traceback" not in message, message
    assert message.rstrip("\n").count("\n") == 0
    assert API_KEY not in json.dumps(reply)
    assert extension.request({"action": "ping"}) == PONG


MALFORMED = "The model's reply did not have the expected shape after multiple attempts: "
REPORT_FIELDS = "; ".join(f"{field}: Field required" for field in (
    "summary", "immediate_fixes", "lineage_review", "code_quality_and_maintain", "model_and_analysis", "efficiency"))


@pytest.mark.parametrize("action, text", [
    ("run_assessment_agent", MALFORMED + REPORT_FIELDS),
    ("assess_quality", MALFORMED + REPORT_FIELDS),
    ("generate_documentation:technical", MALFORMED + "documentation: Field required"),
    ("general_chat", MALFORMED + "message: Field required"),
])
def test_every_agent_names_a_malformed_reply_by_its_fields(start_extension, tmp_path, standin, action, text):
    extension = start_with_settings(start_extension, tmp_path, standin)
    extension.scan_script(UPSTREAM_OUTLIER)
    standin.mode = "missing_fields"
    if action == "run_assessment_agent":
        reply = extension.request({"action": action, "path": str(UPSTREAM_OUTLIER)}, timeout=REPLY_BOUND_S)
        assert reply["type"] == "assessment_error", reply
        (message,) = reply["result"]["result"]
    else:
        reply = extension.request({"action": "llm_chat", "filename": str(UPSTREAM_OUTLIER), "message": "Please help",
                                   "option": action}, timeout=REPLY_BOUND_S)
        message = reply.get("error")
    assert message.rstrip("\n") == text, reply


def test_a_service_that_is_down_is_named(start_extension, tmp_path, standin, fail_z_score):
    down = StandIn()
    base_url = down.base_url
    down.close()
    extension = start_with_settings(start_extension, tmp_path, standin, OPENAI_BASE_URL=base_url)
    record, result = fail_z_score(extension)
    reply, took = dsa_reply(extension, record, result)
    assert reply["type"] == "dsa_failure" and took < REPLY_BOUND_S
    assert reply["result"]["result"].startswith("The LLM service could not be reached (2 attempts)"), reply


def test_a_ping_is_answered_while_a_code_fix_waits(failed_test, standin):
    extension, record, result = failed_test
    standin.mode, standin.delay_s = "slow", 1.5
    extension.send(dsa_request(record, result))
    assert extension.recv()["type"] == "rca_result"
    extension.send({"action": "ping"})
    assert extension.recv() == PONG
    assert extension.recv(timeout=REPLY_BOUND_S)["type"] == "dsa_result"


def test_a_ping_is_answered_while_a_chat_waits(start_extension, tmp_path, standin):
    # A file the daemon holds no scan of: the chat runs in the daemon itself.
    extension = start_with_settings(start_extension, tmp_path, standin)
    standin.mode, standin.delay_s = "slow", 3.0
    extension.send({"action": "llm_chat", "filename": str(UPSTREAM_OUTLIER), "message": "What is this?",
                    "option": "general_chat"})
    extension.send({"action": "ping"})
    assert extension.recv(timeout=REPLY_BOUND_S) == PONG
    reply = extension.recv(timeout=REPLY_BOUND_S)
    assert reply["type"] == "llm_chat_response" and list(reply) in (
        ["id", "type", "filename", "message", "suggested_changes", "options"], ["type", "filename", "error"]), reply


# --------------------------------------------------------------------------- off means off

def _turn_off_by_hand(extension, home):
    env_file = data_dir(home) / ".env"
    env_file.write_text(env_file.read_text().replace("OVIX_LLM_ENABLED=1", "OVIX_LLM_ENABLED=0"))


def _turn_off_by_the_action(extension, home):
    reply = extension.request({"action": "update_LLM_config", "enableLLMIntegration": False, "provider": "openai",
                               "apiKey": API_KEY})
    assert reply == {"type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False,
                     "llm_switched_on": False}


# Where the switch is set to off: the daemon's environment (the file naming none), the settings file at
# start, the file edited by hand while the daemon runs, or the settings action.
OFF_AT_START = {"environment": ({"OVIX_LLM_ENABLED": "0"}, {"OVIX_LLM_ENABLED": None}),
                "settings file": ({"OVIX_LLM_ENABLED": "1"}, {"OVIX_LLM_ENABLED": "0"})}


@pytest.mark.parametrize("where", ["environment", "settings file", "settings file by hand", "settings action"])
def test_off_means_off_wherever_it_is_set(start_extension, tmp_path, standin, fail_z_score, where):
    env, entries = OFF_AT_START.get(where, ({}, {}))
    extension = start_with_settings(start_extension, tmp_path, standin, env=env, **entries)
    record, result = fail_z_score(extension)
    if where == "settings file by hand":
        _turn_off_by_hand(extension, extension.daemon.home)
    elif where == "settings action":
        _turn_off_by_the_action(extension, extension.daemon.home)
    sent_while_on = len(standin.requests)

    assert extension.request({"action": "get_llm_status"}) == {
        "type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False, "llm_switched_on": False}
    reply, _ = dsa_reply(extension, record, result)
    assert reply["type"] == "dsa_failure" and reply["result"]["result"].startswith("The LLM agents are off"), reply
    assessment = extension.request({"action": "run_assessment_agent", "path": str(UPSTREAM_OUTLIER)})
    assert assessment["type"] == "assessment_error"
    assert assessment["result"]["result"][0].startswith("The LLM agents are off"), assessment
    for option in ("general_chat", "assess_quality", "generate_documentation:technical", "dsa_plus"):
        chat = extension.request({"action": "llm_chat", "filename": str(UPSTREAM_OUTLIER), "message": "hello",
                                  "option": option})
        assert chat["message"].startswith("LLM features are off"), chat
    # Nothing was sent once off; off from the start, not even the data profiler's questions of the scan.
    assert standin.requests[sent_while_on:] == []
    if where in OFF_AT_START:
        assert standin.requests == []


# --------------------------------------------------------------------------- keys stay with the agents

def test_the_scanned_script_sees_no_key_and_nothing_of_the_settings_file(start_extension, tmp_path, standin):
    probe = tmp_path / "probe"
    probe.mkdir()
    script = probe / "reads_its_environment.py"
    written = probe / "environment.json"
    script.write_text("import json, os\n"
                      f"open({str(written)!r}, 'w').write(json.dumps(dict(os.environ)))\n")
    extension = start_with_settings(start_extension, tmp_path, standin, OVIX_FROM_FILE_ONLY="file",
                                    env={"ANTHROPIC_API_KEY": "sk-ant-shell-3b8f1c2d9e7a", "OVIX_PROBE": "shell",
                                         "MY_COPY_OF_THE_KEY": API_KEY,
                                         # Keys within other values: one the daemon starts with, one of its file.
                                         "AUTH_HEADER": "x-api-key: sk-ant-shell-3b8f1c2d9e7a",
                                         "MY_HEADER": f"Authorization: Bearer {API_KEY}"})
    extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(probe)}})
    assert extension.recv()["type"] == "df_lineage"
    seen = json.loads(written.read_text())
    assert seen["OVIX_PROBE"] == "shell"  # the environment the daemon was started with
    for name in ("OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY", "AGENT_API_KEY", "OVIX_FROM_FILE_ONLY",
                 "OPENAI_BASE_URL", "MY_COPY_OF_THE_KEY", "AUTH_HEADER", "MY_HEADER"):
        assert name not in seen, name
    assert API_KEY not in written.read_text() and "sk-ant-shell" not in written.read_text()


# --------------------------------------------------------------------------- refused settings changes

@pytest.mark.parametrize("change, named", [
    ({"provider": "mistral", "apiKey": "sk-other-0123456789"}, "Unknown LLM provider 'mistral'"),
    ({"provider": "openai", "apiKey": ""}, "The API key for openai is empty"),
    ({"provider": "openai", "apiKey": "   "}, "The API key for openai is empty"),
    ({"provider": None, "apiKey": "sk-other-0123456789"}, "Unknown LLM provider None"),
    ({"provider": "openai", "apiKey": "sk-other", "unreadable": True}, "is a folder, not a regular file"),
])
def test_a_refused_settings_change_leaves_the_settings_as_they_were(start_extension, tmp_path, standin, change,
                                                                     named):
    extension = start_with_settings(start_extension, tmp_path, standin)
    env_file = data_dir(extension.daemon.home) / ".env"
    before = env_file.read_bytes()
    if change.pop("unreadable", False):
        env_file.write_bytes(b"")
        env_file.unlink()
        env_file.mkdir()  # what stands at the file's place cannot be read as one
    reply = extension.request({"action": "update_LLM_config", "enableLLMIntegration": True, **change})
    assert reply["type"] == "update_LLM_config_failure" and named in reply["result"], reply
    if env_file.is_dir():
        env_file.rmdir()
        env_file.write_bytes(before)
    assert env_file.read_bytes() == before
    assert extension.request({"action": "get_llm_status"}) == {
        "type": "llm_enabled", "llm_enabled": True, "llm_provider": "openai", "llm_key": MASKED,
        "llm_switched_on": True}


# --------------------------------------------------------------------------- the fix region

EDITED_IN_PLACE = SCRIPTS / "edited_in_place.py"


def test_the_fix_region_is_the_edit_in_place_that_planted_the_outliers(start_extension, tmp_path, standin,
                                                                        fail_z_score):
    extension = start_with_settings(start_extension, tmp_path, standin)
    record, result = fail_z_score(extension, EDITED_IN_PLACE)
    extension.send({**dsa_request(record, result), "path": str(EDITED_IN_PLACE)})
    assert extension.recv()["type"] == "rca_result"
    reply = extension.recv(timeout=REPLY_BOUND_S)
    assert reply["type"] == "dsa_result", reply
    edit = 'people.loc[:9, "income"] = 9_900_000.0'
    # The model was given the edit, and the reply names it where the file has it.
    assert any(edit in html.unescape(str(message.get("content")))
               for request in standin.agent_requests() for message in request["messages"])
    fix = reply["result"]
    assert fix["original"] == edit
    assert (fix["originalStartLine"], fix["originalStartColumn"], fix["originalEndLine"],
            fix["originalEndColumn"]) == (6, 0, 6, len(edit))


# The daemon's program, where it cannot be started again (its folder no longer searchable for the user).
CANNOT_START_AGAIN = ["-c", "import os, runpy\ndef refused(*args):\n    raise PermissionError(13, 'Permission denied')\n"
                            "os.execve = refused\nrunpy.run_module('ovix_vantrel.engine.daemons.full.daemon', "
                            "run_name='__main__', alter_sys=True)\n"]


@pytest.mark.parametrize("fork_server", ["first", "started after the first was killed",
                                         "first, of a daemon that cannot start again"])
def test_no_process_that_runs_a_script_holds_the_key_and_the_agents_still_answer(start_extension, tmp_path, standin,
                                                                                 fail_z_score, fork_server):
    extension = start_with_settings(start_extension, tmp_path, standin,
                                    env={"ANTHROPIC_API_KEY": "sk-ant-shell-3b8f1c2d9e7a"},
                                    entry=CANNOT_START_AGAIN if "cannot start again" in fork_server else None)
    record, result = fail_z_score(extension)
    # By now the daemon has read its keys and has had the service answer with one.
    assert dsa_reply(extension, record, result)[0]["type"] == "dsa_result"
    if fork_server == "started after the first was killed":
        # Killed from outside: a script runs in a process namespace of its own, which it cannot signal out of.
        (server,) = child_processes(extension.daemon.process.pid)
        os.kill(server, signal.SIGKILL)
        extension.daemon.wait_for_line(lambda line: line.startswith("The daemon's fork server was ended"))
    extension.scan_script(SCRIPTS / "hunts_keys.py")
    # Not even the settings file: the scan's namespace covers the daemon's data folder.
    found = extension.daemon.wait_for_line(lambda line: line.startswith("keys found: "))
    assert found == "keys found: []", found
    hunted = set(processes_below(extension.daemon.process.pid))  # the hunter read the settings file itself
    record, result = fail_z_score(extension)
    assert dsa_reply(extension, record, result)[0]["type"] == "dsa_result"
    # Nor is a key anywhere in the memory of the fork server or of the processes of a scan whose agents asked
    # the service through the daemon, what was freed included.
    (server,) = child_processes(extension.daemon.process.pid)
    scanned = [server, *(set(processes_below(extension.daemon.process.pid)) - hunted)]
    seen = {pid: memory_holds(pid, [API_KEY.encode(), b"sk-ant-shell-3b8f1c2d9e7a"]) for pid in scanned}
    if None in seen.values():
        pytest.skip("the memory of the daemon's processes cannot be read here")
    assert len(scanned) > 1 and seen == {pid: False for pid in scanned}
    # Every request the service had came with the key.
    assert all(request["authorization"] == f"Bearer {API_KEY}" for request in standin.requests)


@pytest.mark.parametrize("request_", [
    {"action": "run_dsa", "test_id": "t-1", "path": str(UPSTREAM_OUTLIER), "test_config": {}, "rca_config": {}},
    {"action": "llm_chat", "filename": str(UPSTREAM_OUTLIER), "message": "hello", "option": "general_chat"},
    {"action": "get_llm_status"},
], ids=lambda request_: request_["action"])
def test_the_first_agent_request_keeps_no_ping_waiting(start_extension, request_):
    # Its answer needs the agents' modules, which the daemon has not loaded yet.
    extension = start_extension({"OVIX_LLM_ENABLED": "0"})
    extension.send(request_)
    extension.send({"action": "ping"})
    assert extension.recv() == PONG
    assert extension.recv()["type"] in ("dsa_failure", "llm_chat_response", "llm_enabled")


# --------------------------------------------------------------------------- a server of one's own

CENSUS = SCRIPTS / "part_time_minutes.py"
# A small local model's server: one model under its own name, a context of 8k tokens.
SERVED_MODEL = "smollm2-135m-instruct"
CONTEXT_TOKENS = 8192
MENU = "What would you like to do?"


def chat_turn(extension, option: str) -> list[dict]:
    """Every reply of one chat turn on the census script, up to the menu that ends it (or its error)."""
    extension.send({"action": "llm_chat", "filename": str(CENSUS), "message": "Please help", "option": option})
    replies = [extension.recv(timeout=REPLY_BOUND_S * 3)]
    while replies[-1].get("message") != MENU and "error" not in replies[-1] and option != "general_chat":
        replies.append(extension.recv(timeout=REPLY_BOUND_S * 3))
    return replies


def census_z_score(extension) -> tuple[dict, dict]:
    recommendations = extension.scan_script(CENSUS)
    record = next(record for record in recommendations
                  if record["ovix_api"] == "ovix.z_score" and "encoded =" in record["code_line"])
    reply = extension.request({"action": "test", "test_id": record["test_id"], "path": str(CENSUS),
                               "line_no": record["line_no"], "test_config": record["content"]}, timeout=120)
    assert reply["type"] == "test_result", reply
    return record, reply["result"]


def test_a_server_of_ones_own_answers_every_action_within_its_context(start_extension, tmp_path, standin):
    standin.served_model, standin.context_tokens = SERVED_MODEL, CONTEXT_TOKENS
    extension = start_with_settings(start_extension, tmp_path, standin, OVIX_LLM_MODEL=SERVED_MODEL,
                                    OVIX_LLM_TIMEOUT_S="30")
    record, result = census_z_score(extension)
    extension.send({**dsa_request(record, result), "path": str(CENSUS)})
    assert extension.recv(timeout=REPLY_BOUND_S)["type"] == "rca_result"
    fix = extension.recv(timeout=REPLY_BOUND_S * 3)
    assert fix["type"] == "dsa_result", fix
    # The evidence of the planted minutes reaches the fix prompt: the range of the hours as they stood.
    fix_prompt = html.unescape(json.dumps(standin.agent_requests()[-1]["messages"], ensure_ascii=False))
    assert "`hours-per-week` int64: 30 to 1500, mean 146.8" in fix_prompt, fix_prompt
    assert "**hours-per-week** outside the range of the thresholds: [1200 (" in fix_prompt

    assessment = extension.request({"action": "run_assessment_agent", "path": str(CENSUS)}, timeout=REPLY_BOUND_S)
    assert assessment["type"] == "assessment_result", assessment
    for option in ("generate_documentation:technical", "generate_documentation:business", "assess_quality",
                   "dsa_plus", "general_chat"):
        replies = chat_turn(extension, option)
        assert not any("error" in reply for reply in replies), replies
        assert not any("The LLM service answered" in str(reply.get("message")) for reply in replies), replies

    sizes = [prompt_tokens(request) for request in standin.requests]
    assert max(sizes) <= CONTEXT_TOKENS, sizes
    assert {request["model"] for request in standin.requests} == {SERVED_MODEL}
    assert len(standin.agent_requests()) >= 7


@pytest.mark.parametrize("refusal, settings, text", [
    # Without the model's name a server of one's own refuses the default one, and says so.
    ("model", {}, "The LLM service answered HTTP 404: The model `gpt-4o` does not exist."),
    ("context", {"OVIX_LLM_MODEL": SERVED_MODEL},
     "The prompt is longer than the model's context: The LLM service answered HTTP 400: This model's maximum "
     "context length is 64 tokens."),
])
def test_a_refusal_of_a_server_of_ones_own_is_named(start_extension, tmp_path, standin, refusal, settings, text):
    standin.served_model = SERVED_MODEL
    standin.context_tokens = 64 if refusal == "context" else None
    extension = start_with_settings(start_extension, tmp_path, standin, **settings)
    extension.scan_script(UPSTREAM_OUTLIER)
    reply = extension.request({"action": "run_assessment_agent", "path": str(UPSTREAM_OUTLIER)})
    assert reply["type"] == "assessment_error", reply
    (message,) = reply["result"]["result"]
    assert message.startswith(text), message
    # Refused, not failed on its way: it is not sent again.
    assert len(standin.agent_requests()) == 1


def test_the_chat_answers_in_prose_when_the_model_gives_prose(start_extension, tmp_path, standin):
    extension = start_with_settings(start_extension, tmp_path, standin)
    standin.mode = "prose"
    reply = extension.request({"action": "llm_chat", "filename": str(UPSTREAM_OUTLIER), "message": "Is it fine?",
                               "option": "general_chat"})
    assert (reply["type"], reply["message"], reply["options"]) == ("llm_chat_response", PROSE, None), reply
    assert len(standin.agent_requests()) == 1


@pytest.mark.parametrize("mode, field, text", [
    ("empty", "error", "The model's reply was empty (2 attempts)"),
    ("cut_prose", "message", "The columns in the table are:\n\n*(This reply was cut off at the model's token limit: "
                             "it is incomplete.)*"),
    ("made_up_tool", "error", "The model's call of \"Test and fix my pipeline\" could not be carried out: the "
                              "call's arguments are not what it takes (path: Extra inputs are not permitted)"),
])
def test_the_free_chat_names_each_failure_of_the_model(start_extension, tmp_path, standin, mode, field, text):
    extension = start_with_settings(start_extension, tmp_path, standin)
    standin.mode = mode
    reply = extension.request({"action": "llm_chat", "filename": str(UPSTREAM_OUTLIER), "message": "Which columns?",
                               "option": "general_chat"})
    assert reply[field] == text, reply


WIDE = SCRIPTS / "wide_sensors.py"


def answers_every_chat_option(extension, path: Path, options: tuple[str, ...]) -> None:
    """Each chat option's turn on `path` runs to the menu that ends it, without an error."""
    for option in options:
        extension.send({"action": "llm_chat", "filename": str(path), "message": "Please help", "option": option})
        replies = [extension.recv(timeout=REPLY_BOUND_S * 3)]
        while replies[-1].get("message") != MENU and "error" not in replies[-1] and option != "general_chat":
            replies.append(extension.recv(timeout=REPLY_BOUND_S * 3))
        assert not any("error" in reply for reply in replies), replies
        assert not any("The LLM service answered" in str(reply.get("message")) for reply in replies), replies


@pytest.mark.parametrize("sensors", [120, 600])
def test_every_action_on_a_wide_frame_fits_a_context_of_8k(start_extension, tmp_path, standin, sensors):
    standin.served_model, standin.context_tokens = SERVED_MODEL, CONTEXT_TOKENS
    extension = start_with_settings(start_extension, tmp_path, standin, env={"WIDE_SENSORS": str(sensors)},
                                    OVIX_LLM_MODEL=SERVED_MODEL, OVIX_LLM_TIMEOUT_S="30")
    recommendations = extension.scan_script(WIDE)
    # The sensor stuck at its fault value, and the drift of the model's data between its halves.
    for api, line in (("ovix.z_score", "features ="), ("ovix.model_feature_drift", "model =")):
        record = next(record for record in recommendations if record["ovix_api"] == api and line in record["code_line"])
        reply = extension.request({"action": "test", "test_id": record["test_id"], "path": str(WIDE),
                                   "line_no": record["line_no"], "test_config": record["content"]}, timeout=120)
        assert reply["type"] == "test_result", reply
        extension.send({**dsa_request(record, reply["result"]), "path": str(WIDE)})
        assert extension.recv(timeout=REPLY_BOUND_S * 3)["type"] == "rca_result"
        fix = extension.recv(timeout=REPLY_BOUND_S * 3)
        # The drift lies on the recalibration and the unshuffled split, which the stand-in's edit may leave as
        # they are, and that is told by name.
        assert fix["type"] == "dsa_result" or (api == "ovix.model_feature_drift" and fix["type"] == "dsa_failure"
                                               and "The model proposed no change" in fix["result"]["result"]), fix
    prompts = [html.unescape(json.dumps(request["messages"], ensure_ascii=False)) for request in standin.agent_requests()]
    assert "**sensor_007** outside the range of the thresholds: [9999.0 (" in prompts[0]
    # Not the frame's 120 columns again and again: its kinds, and the flagged column by name.
    assert f"{sensors} float64 columns (`sensor_000`, `sensor_001`, … `sensor_{sensors - 1:03d}`)" in prompts[0]
    assert prompts[0].count("`sensor_042`") == 0
    # The recalibrated sensor's drift reaches the fix prompt: the feature, the measure that fired, its range.
    assert "**sensor_042** outside the thresholds: psi = " in prompts[1] and "acceptable range [" in prompts[1]

    assessment = extension.request({"action": "run_assessment_agent", "path": str(WIDE)}, timeout=REPLY_BOUND_S)
    assert assessment["type"] == "assessment_result", assessment
    answers_every_chat_option(extension, WIDE, ("generate_documentation:technical", "generate_documentation:business",
                                                "assess_quality", "dsa_plus", "general_chat"))

    sizes = [prompt_tokens(request) for request in standin.requests]
    assert max(sizes) <= CONTEXT_TOKENS, sizes
    assert len(standin.agent_requests()) >= 9


ODD_LONG = SCRIPTS / "odd_long_sensors.py"


def test_every_action_on_odd_names_and_long_lines_fits_a_context_of_8k(start_extension, tmp_path, standin):
    standin.served_model, standin.context_tokens = SERVED_MODEL, CONTEXT_TOKENS
    extension = start_with_settings(start_extension, tmp_path, standin, OVIX_LLM_MODEL=SERVED_MODEL,
                                    OVIX_LLM_TIMEOUT_S="30")
    recommendations = extension.scan_script(ODD_LONG)
    # The split's training part holds the stuck readings of 38 sensors.
    for record in (record for record in recommendations
                   if record["ovix_api"] == "ovix.z_score" and "train_test_split" in record["code_line"]):
        reply = extension.request({"action": "test", "test_id": record["test_id"], "path": str(ODD_LONG),
                                   "line_no": record["line_no"], "test_config": record["content"]}, timeout=120)
        assert reply["type"] == "test_result", reply
        if reply["result"].get("rca_config"):
            break
    assert reply["result"].get("rca_config"), reply
    extension.send({**dsa_request(record, reply["result"]), "path": str(ODD_LONG)})
    assert extension.recv(timeout=REPLY_BOUND_S * 3)["type"] == "rca_result"
    fix = extension.recv(timeout=REPLY_BOUND_S * 3)
    assert fix["type"] == "dsa_result", fix
    assessment = extension.request({"action": "run_assessment_agent", "path": str(ODD_LONG)}, timeout=REPLY_BOUND_S)
    assert assessment["type"] == "assessment_result", assessment
    answers_every_chat_option(extension, ODD_LONG, ("generate_documentation:technical", "dsa_plus", "general_chat"))
    prompts = [html.unescape(json.dumps(request["messages"], ensure_ascii=False))
               for request in standin.agent_requests()]
    # The long line is cut where it stands, saying how much of it was left out.
    assert any("lookup = {'code_0': 0" in prompt and "left out here to fit the prompt" in prompt for prompt in prompts)
    sizes = [prompt_tokens(request) for request in standin.requests]
    assert max(sizes) <= CONTEXT_TOKENS, sizes
