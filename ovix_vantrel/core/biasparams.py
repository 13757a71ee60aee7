from __future__ import annotations

from dataclasses import dataclass
from typing import Any


@dataclass
class BiasParams:
    protected: str | None
    privileged: Any | None
    unprivileged: Any | None
    positive_outcome_label: Any
    negative_outcome_label: Any
