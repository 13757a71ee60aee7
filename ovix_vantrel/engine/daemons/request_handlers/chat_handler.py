"""The IDE chat action."""

from __future__ import annotations

from typing import Any

from ovix_vantrel.engine.daemons.utils import FeatureNotAvailableError, output, publish_json


async def handle_run_llm_chat(action_json: dict, scan_results_dict: dict, publisher_socket: Any) -> None:
    # The chat assistant ships with the agents; until then the extension gets its error reply.
    message = str(FeatureNotAvailableError("The chat assistant"))
    output(f"Exception: {message}")
    publish_json({"type": "llm_chat_response", "filename": action_json.get("filename", "unknown"),
                  "error": message, "traceback": ""}, publisher_socket)
