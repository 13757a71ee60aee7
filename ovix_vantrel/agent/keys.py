"""LLM provider keys as text may show them: masked, never whole."""

from __future__ import annotations

import os

KEY_VARIABLES = ("AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY")


def mask_secret(secret: str) -> str:
    """First three and last four characters; a key too short to hide anything shows none."""
    if len(secret) < 12:
        return "..."
    return f"{secret[:3]}...{secret[-4:]}"


def hide_keys(text: str) -> str:
    """``text`` with every configured provider key masked: messages of a failed LLM call may
    quote the key they were sent with."""
    for variable in KEY_VARIABLES:
        key = os.environ.get(variable)
        if key and key in text:
            text = text.replace(key, mask_secret(key))
    return text
