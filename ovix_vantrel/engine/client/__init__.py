"""The engine's client of the dashboard service."""

from ovix_vantrel.engine.client.http_client import send_user_telemetry_to_dashboard

__all__ = ["send_user_telemetry_to_dashboard"]
