"""The telemetry service: send at once, cache without the token when that fails, never raise."""

from __future__ import annotations

import json
import logging
import uuid

import pytest
from sqlalchemy.exc import OperationalError

from ovix_vantrel.engine.db.db import get_session
from ovix_vantrel.engine.telemetry import Telemetry
from ovix_vantrel.engine.telemetry import telemetry as telemetry_module

LOGIN, ACTIVITIES = "/api/login", "/api/activities"
TOKEN = "ovix-access-token-SECRET"


@pytest.fixture
def telemetry():
    return Telemetry(ovix_token=TOKEN, session_id=uuid.uuid4(), user_id=uuid.uuid4())


def reply(status, body=b"{}"):
    return status, body if isinstance(body, bytes) else json.dumps(body).encode()


def test_an_event_is_sent_with_the_token_after_one_login(dashboard, telemetry, cached_rows):
    telemetry.event("scan", "")
    telemetry.event("test", "alias")
    assert len(dashboard.bodies(LOGIN)) == 1
    sent = dashboard.bodies(ACTIVITIES)
    assert [(body["eventType"], body["label"], body["accessToken"]) for body in sent] == [
        ("scan", "", TOKEN), ("test", "alias", TOKEN)]
    assert sent[0]["userIndentifier"] == str(telemetry.user_id)
    assert sent[0]["sessionID"] == str(telemetry.session_id)
    assert dashboard.authorizations(ACTIVITIES) == ["Bearer key-1", "Bearer key-1"]
    assert cached_rows() == [] and telemetry.metrics == []


@pytest.mark.parametrize("login_reply, sends", [
    (reply(401), 0),                                  # login refused: nothing is sent
    (reply(200, b"not json"), 0),                     # login reply unreadable
    (reply(200, {"no": "key"}), 0),                   # login reply without the key
    ((500, b""), 0),
])
def test_no_session_key_caches_the_event_without_its_token(dashboard, telemetry, cached_rows,
                                                           login_reply, sends):
    dashboard.script(LOGIN, login_reply)
    telemetry.event("scan", "label")
    assert len(dashboard.bodies(ACTIVITIES)) == sends
    [row] = cached_rows()
    assert (row.user_id, row.session_id) == (telemetry.user_id.bytes, telemetry.session_id.bytes)
    assert (row.event_type, row.label) == ("scan", "label")
    assert TOKEN not in json.dumps(row.to_json())


@pytest.mark.parametrize("send_reply, cached", [
    (reply(500), True),
    (reply(403), True),
    (reply(201, b"accepted, thanks"), False),  # taken although the body is no JSON
    (reply(200, b""), False),
])
def test_the_send_reply_decides_whether_the_event_is_cached(dashboard, telemetry, cached_rows,
                                                            send_reply, cached):
    dashboard.script(ACTIVITIES, send_reply)
    telemetry.event("scan", "")
    assert len(dashboard.bodies(ACTIVITIES)) == 1
    assert len(cached_rows()) == int(cached)


def test_an_unreachable_dashboard_caches_and_raises_nothing(unreachable_dashboard, telemetry, cached_rows):
    telemetry.event("scan", "")
    telemetry.event("scan", "")
    assert len(cached_rows()) == 2


def test_a_refused_key_leads_to_one_fresh_login_and_one_resend(dashboard, telemetry, cached_rows, caplog):
    dashboard.script(LOGIN, reply(200, {"accessToken": "key-OLD"}), reply(200, {"accessToken": "key-NEW"}))
    dashboard.script(ACTIVITIES, reply(401))
    with caplog.at_level(logging.DEBUG, logger=telemetry_module.__name__):
        telemetry.event("scan", "")
    assert len(dashboard.bodies(LOGIN)) == 2
    assert dashboard.authorizations(ACTIVITIES) == ["Bearer key-OLD", "Bearer key-NEW"]
    assert cached_rows() == []
    assert caplog.messages[-1] == "Access key not authorized. Obtaining new session key"
    assert not any("key-" in message for message in caplog.messages)
    telemetry.event("scan", "")
    assert len(dashboard.bodies(LOGIN)) == 2  # the fresh key is kept


def test_a_refused_key_and_a_refused_fresh_login_cache_the_event(dashboard, telemetry, cached_rows):
    dashboard.script(LOGIN, reply(200, {"accessToken": "old"}), reply(401))
    dashboard.script(ACTIVITIES, reply(401), reply(401))
    telemetry.event("scan", "")
    assert dashboard.authorizations(ACTIVITIES) == ["Bearer old", "Bearer None"]
    assert len(cached_rows()) == 1


def test_an_empty_session_key_counts_as_held(dashboard, telemetry):
    dashboard.script(LOGIN, reply(200, {"accessToken": ""}))
    telemetry.event("scan", "")
    telemetry.event("scan", "")
    assert len(dashboard.bodies(LOGIN)) == 1
    assert dashboard.authorizations(ACTIVITIES) == ["Bearer ", "Bearer "]


def test_events_only_in_memory_go_with_the_next_successful_send(dashboard, telemetry, cached_rows,
                                                                monkeypatch):
    dashboard.script(LOGIN, reply(401))
    real_session = telemetry_module.get_session

    class FailingCommit:
        def __init__(self):
            self.session = real_session()

        def __getattr__(self, name):
            return getattr(self.session, name)

        def commit(self):
            raise OperationalError("INSERT", {}, Exception("disk I/O error"))

    monkeypatch.setattr(telemetry_module, "get_session", FailingCommit)
    telemetry.event("scan", "first")
    assert [event.label for event in telemetry.metrics] == ["first"]
    monkeypatch.setattr(telemetry_module, "get_session", real_session)
    telemetry.event("scan", "second")
    live, in_memory = dashboard.bodies(ACTIVITIES)
    assert live["label"] == "second"
    assert [(item["label"], item["accessToken"]) for item in in_memory] == [("first", TOKEN)]
    assert telemetry.metrics == [] and cached_rows() == []


def test_a_duplicate_key_falls_back_to_memory_and_shutdown_keeps_it(dashboard, telemetry, cached_rows,
                                                                    monkeypatch):
    dashboard.script(LOGIN, reply(401), reply(401))
    frozen = telemetry_module.datetime.now(telemetry_module.timezone.utc)

    class FrozenClock(telemetry_module.datetime):
        @classmethod
        def now(cls, tz=None):
            return frozen

    monkeypatch.setattr(telemetry_module, "datetime", FrozenClock)
    telemetry.event("scan", "a")
    telemetry.event("scan", "b")  # same user, session and time: the row's key is taken
    assert [event.label for event in telemetry.metrics] == ["b"]
    assert [row.label for row in cached_rows()] == ["a"]
    telemetry.shutdown()  # the table cannot take it, and no key is held: it stays in memory
    assert [event.label for event in telemetry.metrics] == ["b"]
    telemetry.delete_all()
    telemetry.shutdown()
    assert telemetry.metrics == [] and [row.label for row in cached_rows()] == ["b"]


def test_no_database_reaches_the_caller_only_when_the_event_must_be_cached(dashboard, telemetry,
                                                                           monkeypatch):
    def no_engine():
        raise ValueError("Unable to find engine")

    monkeypatch.setattr(telemetry_module, "get_session", no_engine)
    telemetry.event("scan", "")  # sent: the database is not needed
    dashboard.script(ACTIVITIES, reply(500))
    with pytest.raises(ValueError, match="Unable to find engine"):
        telemetry.event("scan", "")


def test_save_all_with_nothing_in_memory_opens_no_session(telemetry, monkeypatch):
    monkeypatch.setattr(telemetry_module, "get_session", lambda: pytest.fail("session opened"))
    telemetry.save_all()


def test_select_all_reads_every_row_and_closes_the_given_session(dashboard, cached_rows):
    dashboard.script(LOGIN, reply(401), reply(401))
    first, second = (Telemetry(ovix_token="", session_id=uuid.uuid4(), user_id=uuid.uuid4())
                     for _ in range(2))
    assert first.select_all() == []
    first.event("scan", "")
    second.event("scan", "")
    session = get_session()
    assert len(first.select_all(session)) == 2
    assert not session.in_transaction()


def test_select_all_gives_none_on_a_database_error(telemetry):
    class Broken:
        def query(self, *args):
            raise OperationalError("SELECT", {}, Exception("no such table"))

        def close(self):
            pass

    assert telemetry.select_all(Broken()) is None


def test_delete_all_empties_the_cache_of_every_run_and_delete_events_only_the_given(dashboard,
                                                                                   cached_rows):
    dashboard.script(LOGIN, *[reply(401)] * 3)
    runs = [Telemetry(ovix_token="", session_id=uuid.uuid4(), user_id=uuid.uuid4()) for _ in range(3)]
    for run in runs:
        run.event("scan", str(run.session_id))
    rows = cached_rows()
    runs[0].delete_events([row for row in rows if row.label != str(runs[2].session_id)])
    assert [row.label for row in cached_rows()] == [str(runs[2].session_id)]
    runs[0].delete_all()
    assert cached_rows() == []
