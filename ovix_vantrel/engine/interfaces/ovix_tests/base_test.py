"""The built-in test: a callable that computes a result's three tables from a data state."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any

import pandas as pd


class OvixV2Test(ABC):
    name: str

    @abstractmethod
    def __call__(self, *args: Any, **kwargs: Any) -> tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]:
        """Return the segments, issues and issue-summary tables, in that order."""
