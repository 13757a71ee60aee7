"""LLM provider keys as text may show them: masked, never whole."""

from __future__ import annotations

import os

from ovix_vantrel.agent import settings

KEY_VARIABLES = settings.KEY_VARIABLES


def mask_secret(secret: str) -> str:
    """First three and last four characters; a key too short to hide anything shows none."""
    if len(secret) < 12:
        return "..."
    return f"{secret[:3]}...{secret[-4:]}"


def hide_keys(text: str) -> str:
    """``text`` with every configured provider key masked: messages of a failed LLM call may
    quote the key they were sent with."""
    keys = {*settings.provider_keys(), *(os.environ.get(variable) for variable in KEY_VARIABLES)}
    # The longest first: a key that holds another is masked whole.
    for key in sorted(filter(None, keys), key=len, reverse=True):
        if key in text:
            text = text.replace(key, mask_secret(key))
    return text
