"""A chat's history as it crosses a worker's channel: JSON text, read back into the chat's messages
on the other side."""

from __future__ import annotations

from ovix_vantrel.engine.daemons.utils import agents_installed


def chat_history_text(key: str) -> str | None:
    """The chat's history with the file `key` as JSON text; None when there is none."""
    if not agents_installed():
        return None
    from pydantic_ai.messages import ModelMessagesTypeAdapter

    from ovix_vantrel.engine.daemons.request_handlers.chat_handler import history

    return ModelMessagesTypeAdapter.dump_json(history[key]).decode() if history.get(key) else None


def keep_chat_history(key: str, text: str | None) -> None:
    """Makes `text` (see `chat_history_text`) the chat's history with the file `key`."""
    if text is None or not agents_installed():
        return
    from pydantic_ai.messages import ModelMessagesTypeAdapter

    from ovix_vantrel.engine.daemons.request_handlers.chat_handler import history

    history[key] = ModelMessagesTypeAdapter.validate_json(text)
