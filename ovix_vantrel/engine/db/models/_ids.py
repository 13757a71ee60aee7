"""Text forms of the engine records' binary ids and zone-less times."""

from __future__ import annotations

import base64
from datetime import datetime


def ascii85_text(raw: bytes) -> str:
    # Standard Ascii85 without delimiters or line breaks; an all-zero group of four becomes "z".
    return base64.a85encode(raw).decode("ascii")


def iso_text(moment: datetime) -> str:
    return moment.isoformat()
