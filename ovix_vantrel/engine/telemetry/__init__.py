"""Usage telemetry of the engine: events, the anonymous user id and the dashboard service."""

from ovix_vantrel.engine.telemetry.base_telemetry import BaseTelemetry
from ovix_vantrel.engine.telemetry.metrics import Event, Metric
from ovix_vantrel.engine.telemetry.telemetry import Telemetry
from ovix_vantrel.engine.telemetry.utils import get_anonymous_user_id

__all__ = ["BaseTelemetry", "Event", "Metric", "Telemetry", "get_anonymous_user_id"]
