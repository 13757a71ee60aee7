"""The results of one root-cause analysis: a test result per explored node."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict, Field


class RCAResults(BaseModel):
    model_config = ConfigDict(arbitrary_types_allowed=True)

    # (node label, test context) -> the EntityTestResult of that node's test
    results: dict[Any, Any] = Field(default_factory=dict)
