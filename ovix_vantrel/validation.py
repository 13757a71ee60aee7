"""Validation failures as text that may be shown or logged: the fields and the reasons, never the
values, which may hold a token or a whole reply."""

from __future__ import annotations

from pydantic import ValidationError


def validation_failure_text(error: ValidationError) -> str:
    """The failing fields and reasons, never the values that were given."""
    reasons = []
    for failure in error.errors():
        field = ".".join(str(part) for part in failure["loc"])
        reasons.append(f"{field}: {failure['msg']}" if field else failure["msg"])
    return "; ".join(reasons)
