"""Which replies of a worker the daemon relays: those to the request it serves, of that request's kinds,
for its file and test; the script's forgeries for another file or test, or of another kind, are not."""

from __future__ import annotations

import pytest

from ovix_vantrel.engine.daemons.scan_workers.replies import failure_replies, reply_refusal

SCAN = {"action": "scan", "path": {"file": "/project/model.py", "workspace": "/project"}}
TEST = {"action": "test", "test_id": "t-1", "path": "/project/model.py", "line_no": 3, "test_config": {}}
DSA = {"action": "run_dsa", "test_id": "t-1", "path": "/project/model.py"}
CHAT = {"action": "llm_chat", "filename": "/project/model.py", "message": "Why?"}
ASSESSMENT = {"action": "run_assessment_agent", "path": "/project/model.py"}
RCA = {"action": "rca", "test_id": "t-1", "path": "/project/model.py"}


@pytest.mark.parametrize("request_, reply, refused", [
    # What the handlers send for the request they serve.
    (SCAN, {"type": "df_lineage", "result": "{}", "filename": "/project/model.py", "scan_error": None}, None),
    (TEST, {"type": "test_result", "result": {"test_id": "t-1"}, "filename": "/project/model.py"}, None),
    (TEST, {"type": "test_failure", "result": "boom", "test_id": "t-1", "filename": "/project/model.py"}, None),
    (DSA, {"type": "rca_result", "result": {"test_id": "t-1"}, "filename": "/project/model.py"}, None),
    (DSA, {"type": "dsa_failure", "result": {"state": "error", "result": "off", "test_id": "t-1",
                                             "filename": "/project/model.py"}}, None),
    (CHAT, {"id": "x", "type": "llm_chat_response", "filename": "/project/model.py", "message": "hi"}, None),
    # An assessment names its file as its "test_id": only its file counts.
    (ASSESSMENT, {"type": "assessment_result", "result": {"test_id": "/project/model.py"}, "filename": "/project/model.py"},
     None),
    # Forgeries.
    (SCAN, {"type": "recommendations", "result": [], "filename": "/never/scanned.py"}, "for the file '/never/scanned.py'"),
    (SCAN, {"type": "test_result", "result": {"test_id": "t-9"}, "filename": "/project/model.py"},
     "a 'test_result' reply to a 'scan' request"),
    (TEST, {"type": "test_result", "result": {"test_id": "t-9"}, "filename": "/project/model.py"}, "for the test 't-9'"),
    (TEST, {"type": "test_result", "result": {"test_id": "t-1"}, "filename": "/project/other.py"},
     "for the file '/project/other.py'"),
    (DSA, {"type": "dsa_result", "result": {"test_id": "t-1", "filename": "/project/other.py"},
           "filename": "/project/model.py"}, "for the file '/project/other.py'"),
    (TEST, {"type": "pong", "result": None}, "a 'pong' reply"),
    (TEST, {"type": "test_result", "result": {}}, "names no file or test"),
    (CHAT, {"type": "llm_chat_response", "filename": "/project/other.py", "message": "hi"}, "for the file"),
], ids=lambda value: value.get("type") or value.get("action") if isinstance(value, dict) else None)
def test_a_worker_is_relayed_only_for_the_request_it_serves(request_, reply, refused):
    refusal = reply_refusal(request_, reply)
    if refused is None:
        assert refusal is None
    else:
        assert refusal is not None and refused in refusal, refusal


@pytest.mark.parametrize("request_, published, reply, refused", [
    # One answer per request: a script that sends a second is not relayed.
    (TEST, ["test_result"], {"type": "test_result", "result": {"test_id": "t-1"}, "filename": "/project/model.py"},
     "that a 'test_result' reply answered"),
    (TEST, ["test_failure"], {"type": "test_result", "result": {"test_id": "t-1"}, "filename": "/project/model.py"},
     "that a 'test_failure' reply answered"),
    (DSA, ["dsa_failure"], {"type": "rca_result", "result": {"test_id": "t-1"}, "filename": "/project/model.py"},
     "that a 'dsa_failure' reply answered"),
    # A scan is answered by its lineage, then its recommendations, each once.
    (SCAN, ["df_lineage"], {"type": "recommendations", "result": [], "filename": "/project/model.py"}, None),
    (SCAN, [], {"type": "recommendations", "result": [], "filename": "/project/model.py"},
     "before its 'df_lineage' reply"),
    (SCAN, ["df_lineage"], {"type": "df_lineage", "result": "{}", "filename": "/project/model.py"},
     "a second 'df_lineage' reply"),
    (SCAN, ["df_lineage", "recommendations"], {"type": "recommendations", "result": [], "filename": "/project/model.py"},
     "that a 'recommendations' reply answered"),
    (SCAN, ["scan_failure"], {"type": "df_lineage", "result": "{}", "filename": "/project/model.py"},
     "that a 'scan_failure' reply answered"),
    # A fix's root cause comes before its fix, and a chat turn may say several things.
    (DSA, ["rca_result"], {"type": "dsa_result", "result": {"test_id": "t-1"}, "filename": "/project/model.py"}, None),
    (CHAT, ["llm_chat_response"], {"type": "llm_chat_response", "filename": "/project/model.py", "message": "hi"},
     None),
])
def test_a_request_answered_whole_takes_no_more_replies(request_, published, reply, refused):
    refusal = reply_refusal(request_, reply, published)
    if refused is None:
        assert refusal is None
    else:
        assert refusal is not None and refused in refusal, refusal


@pytest.mark.parametrize("request_, published, kinds", [
    # Its worker ended after the answer went out and before it said it was done.
    (TEST, ["test_result"], []),
    (TEST, ["test_failure"], []),
    (RCA, ["rca_result"], []),
    (DSA, ["rca_result", "dsa_result"], []),
    (ASSESSMENT, ["assessment_error"], []),
    # Not yet answered whole.
    (TEST, [], ["test_failure"]),
    (RCA, [], ["rca_failure"]),
    (DSA, ["rca_result"], ["dsa_failure"]),
    (ASSESSMENT, [], ["assessment_error"]),
    (CHAT, ["llm_chat_response"], ["llm_chat_response"]),
    (SCAN, ["df_lineage"], ["recommendation_failure"]),
    (SCAN, ["df_lineage", "recommendations"], []),
    (SCAN, ["scan_failure"], []),
    (SCAN, ["lineage_failure"], []),
], ids=lambda value: value.get("action") if isinstance(value, dict) else None)
def test_an_ended_worker_s_requests_are_answered_once(request_, published, kinds):
    replies = failure_replies(request_, "The scan's process was ended by the signal SIGKILL", published)
    assert [reply["type"] for reply in replies] == kinds


@pytest.mark.parametrize("request_", [TEST, DSA, ASSESSMENT, CHAT], ids=lambda request_: request_["action"])
def test_the_reply_for_an_ended_worker_names_the_requests_own_file(request_):
    [reply] = failure_replies(request_, "The scan's process was ended by the signal SIGKILL", [])
    file_path = request_.get("filename", request_.get("path"))
    assert reply["filename"] == file_path
    assert f"scan {file_path} again" in str(reply) and "scan None again" not in str(reply)
