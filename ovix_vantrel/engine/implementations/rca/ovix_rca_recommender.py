"""Attaches a bound copy of the pool's RCA configuration to a failed test result."""

from __future__ import annotations

from typing import Any, Optional

import pandas as pd

from ovix_vantrel.engine.entities.rca_config import RCAConfig
from ovix_vantrel.engine.interfaces.rca import AbstractRCARecommender
from ovix_vantrel.engine.rca import RCAConfigTestPool


class OvixRCARecommender(AbstractRCARecommender):
    def __init__(self, rca_test_pool: Optional[RCAConfigTestPool] = None) -> None:
        self.rca_config_pool = rca_test_pool if rca_test_pool is not None else RCAConfigTestPool()

    def recommend(self, test_config: Any) -> Optional[RCAConfig]:
        if test_config.result is None:
            return None
        issues = test_config.result[1]
        if not isinstance(issues, pd.DataFrame) or len(issues) == 0:
            return None
        if test_config.test_name not in self.rca_config_pool:
            return None
        # Each result gets its own copy, bound to its own parameters; the pool stays as read.
        config = self.rca_config_pool[test_config.test_name].rca_config.model_copy(deep=True)
        config.apply_test_overrides(test_config.test_params)
        return config
