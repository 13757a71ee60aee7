"""The contract every anomaly or regularity test meets."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any, Dict, List

import pandas as pd

TEST_TYPES = ("anomaly", "regularity")


class BaseTest(ABC):
    """A configured test: picks its columns of a frame and reports its findings per column."""

    def __init__(self, test_type: str):
        if test_type not in TEST_TYPES:
            raise ValueError("test_type must be either 'anomaly' or 'regularity'")
        self.test_type = test_type

    @abstractmethod
    def run_test(self, data: pd.DataFrame) -> Dict[str, Any]:
        """Executes the test on the provided DataFrame and returns the results."""

    @abstractmethod
    def get_relevant_columns(self, data: pd.DataFrame) -> List[str]:
        """The labels of the columns of ``data`` the test applies to, in column order."""
