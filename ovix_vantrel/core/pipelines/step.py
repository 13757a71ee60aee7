"""The base of every pipeline step."""

from __future__ import annotations

import logging
from abc import ABCMeta, abstractmethod
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from ovix_vantrel.core.pipelines.pipeline import Pipeline


class Step(metaclass=ABCMeta):
    # Steps that test something are named Test...; none of them is a test case for pytest to collect.
    __test__ = False

    @abstractmethod
    def execute(self, log: logging.Logger, pipeline: "Pipeline", **kwargs) -> None:
        """Does the step's work, reading from and writing to the pipeline and its store."""

    def __repr__(self) -> str:
        return f"<Step: {type(self).__name__}>"
