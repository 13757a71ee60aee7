"""Usage events sent to the dashboard at once, or cached until they can be.

An event that cannot be sent becomes a row of the engine database's table
"telemetry_event"; when even that write fails it waits in memory. The daemon sends the
rows at its next start; the events in memory go with the next successful send, or to the
table when the daemon shuts down.
"""

from __future__ import annotations

import logging
import uuid
from datetime import datetime, timezone
from typing import Any, Iterable

import requests
from sqlalchemy import and_, bindparam
from sqlalchemy.orm import Session

from ovix_vantrel.engine.client.http_client import (
    SUCCESSFUL_RESPONSE_CODES,
    login_to_dashboard,
    send_user_telemetry_to_dashboard,
)
from ovix_vantrel.engine.db.db import get_session
from ovix_vantrel.engine.db.models import TelemetryEvent
from ovix_vantrel.engine.telemetry.base_telemetry import BaseTelemetry
from ovix_vantrel.engine.telemetry.metrics import Event, Metric

_TELEMETRY_TABLE = TelemetryEvent.__table__
# One statement, run once per sent row, that deletes exactly that row by its key.
_DELETE_BY_KEY = _TELEMETRY_TABLE.delete().where(and_(
    _TELEMETRY_TABLE.c.user_id == bindparam("key_user_id"),
    _TELEMETRY_TABLE.c.session_id == bindparam("key_session_id"),
    _TELEMETRY_TABLE.c.timestamp == bindparam("key_timestamp"),
))


class Telemetry(BaseTelemetry):
    HTTP_OK = 200
    HTTP_UNAUTHORISED = 401

    def __init__(self, ovix_token: str, session_id: uuid.UUID, user_id: uuid.UUID) -> None:
        self._metrics: list[Metric] = []
        self._ovix_token = ovix_token
        self._session_id = session_id
        self._user_id = user_id
        self._session_key: str | None = None
        self.logger = logging.getLogger(__name__)

    @property
    def metrics(self) -> list[Metric]:
        return self._metrics

    @property
    def user_id(self) -> uuid.UUID:
        return self._user_id

    @property
    def session_id(self) -> uuid.UUID:
        return self._session_id

    @property
    def ovix_token(self) -> str:
        """The access token attached to every event when it is sent."""
        return self._ovix_token

    def flush(self) -> None:
        self._metrics = []

    # ------------------------------------------------------------------ the cache table

    def save_all(self, db_session: Session | None = None) -> None:
        if not self._metrics:
            return
        session = db_session if db_session is not None else get_session()
        try:
            session.add_all([metric.to_model() for metric in self._metrics])
            session.commit()
            self.flush()
        except Exception as error:
            session.rollback()
            self.logger.debug("Unable to save the cached telemetry events: %s", error)

    def select_all(self, db_session: Session | None = None) -> list[TelemetryEvent] | None:
        session = db_session if db_session is not None else get_session()
        try:
            return session.query(TelemetryEvent).all()
        except Exception as error:
            self.logger.debug("Unable to read the cached telemetry events: %s", error)
            return None
        finally:
            session.close()

    def delete_all(self, db_session: Session | None = None) -> None:
        session = db_session if db_session is not None else get_session()
        try:
            session.query(TelemetryEvent).delete()
            session.commit()
        except Exception as error:
            session.rollback()
            self.logger.debug("Unable to delete the cached telemetry events: %s", error)

    def delete_events(self, rows: Iterable[TelemetryEvent], db_session: Session | None = None) -> None:
        """Delete exactly the given rows, by key: rows cached since they were read stay."""
        keys = [{"key_user_id": row.user_id, "key_session_id": row.session_id,
                 "key_timestamp": row.timestamp} for row in rows]
        if not keys:
            return
        session = db_session if db_session is not None else get_session()
        try:
            session.execute(_DELETE_BY_KEY, keys)
            session.commit()
        except Exception as error:
            session.rollback()
            self.logger.debug("Unable to delete the sent telemetry events: %s", error)

    def save_or_cache_telemetry(self, event: Event) -> None:
        session = get_session()
        try:
            session.add(event.to_model())
            session.commit()
        except Exception as error:
            session.rollback()
            self.logger.debug("Unable to cache the telemetry event: %s", error)
            self._metrics.append(event)

    # ------------------------------------------------------------------ the dashboard

    def get_session_key(self) -> str | None:
        if self._session_key is None:
            self.logger.debug("Logging into telemetry dashboard.")
            self._session_key = login_to_dashboard()
        return self._session_key

    def event(self, event_type: str, label: str) -> None:
        event = Event(event_type=event_type, label=label, user_id=self._user_id,
                      session_id=self._session_id, timestamp=datetime.now(timezone.utc),
                      ovix_token=self._ovix_token)
        try:
            if self._session_key is None:
                self.logger.debug("Logging into telemetry dashboard.")
                self._session_key = login_to_dashboard()
            if self._session_key is None:
                self.logger.debug("Unable to get valid telemetry key. Caching telemetry event.")
                self.save_or_cache_telemetry(event)
                return
            self.logger.debug("Obtained Session Key")
            response = self._send(event.to_json_dict())
            if response.status_code == self.HTTP_UNAUTHORISED:
                self.logger.debug("Access key not authorized. Obtaining new session key")
                self._session_key = login_to_dashboard()
                send_user_telemetry_to_dashboard(metrics=event.to_json_dict(),
                                                 session_key=self._session_key)
            elif response.status_code in SUCCESSFUL_RESPONSE_CODES:
                self._log_body(response)
                self.logger.debug("Telemetry event successfully sent to dashboard.")
            else:
                self.logger.debug("%s", response)
                self.logger.debug("Unable to send event to dashboard. Caching telemetry event.")
                self.save_or_cache_telemetry(event)
                return
        except Exception as error:
            self.logger.debug("Telemetry event not sent: %r", error)
            self.save_or_cache_telemetry(event)
            return
        self._send_events_in_memory()

    def shutdown(self) -> None:
        """Keep the events that only reached memory: in the cache table, or else with the
        dashboard while a session key is held. Raises nothing."""
        try:
            self.save_all()
        except Exception as error:
            self.logger.debug("Unable to save the cached telemetry events: %s", error)
        if self._metrics and self._session_key is not None:
            self._send_events_in_memory()

    def _send(self, metrics: Any) -> requests.Response:
        # A refused send decides like any other reply: its status is what matters.
        try:
            return send_user_telemetry_to_dashboard(metrics=metrics, session_key=self._session_key)
        except requests.HTTPError as error:
            if error.response is None:
                raise
            return error.response

    def _log_body(self, response: requests.Response) -> None:
        # The dashboard took the event; a body that is not JSON changes nothing about that.
        try:
            self.logger.debug("%s", response.json())
        except ValueError:
            self.logger.debug("%s", response.text)

    def _send_events_in_memory(self) -> None:
        """Send the events whose caching failed while the dashboard is known to answer."""
        pending = list(self._metrics)
        if not pending:
            return
        try:
            send_user_telemetry_to_dashboard(metrics=[event.to_json_dict() for event in pending],
                                             session_key=self._session_key)
        except Exception as error:
            self.logger.debug("Telemetry events in memory not sent: %r", error)
            return
        sent = {id(event) for event in pending}
        self._metrics = [event for event in self._metrics if id(event) not in sent]
