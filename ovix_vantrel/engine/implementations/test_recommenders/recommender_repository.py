"""Fans one scanned state out over the recommenders that serve its kind of state."""

from __future__ import annotations

import contextlib
import contextvars
import logging
from collections.abc import Iterator
from typing import TYPE_CHECKING

from ovix_vantrel.engine.entities.scanner import AbstractDataState
from ovix_vantrel.engine.implementations.test_recommenders._binding import holds_no_rows
from ovix_vantrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender
from ovix_vantrel.engine.memory_bound import bounding

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner import State
    from ovix_vantrel.engine.entities.test_config.entity_test import EntityTest
    from ovix_vantrel.engine.test_pool.config_test_pool import ConfigTestPool


logger = logging.getLogger(__name__)
_skips: contextvars.ContextVar[list[str] | None] = contextvars.ContextVar("recommendation_skips", default=None)


@contextlib.contextmanager
def recommendation_skips() -> Iterator[list[str]]:
    """Collects, for the body, a text per recommender that failed on a state (its name, the state's
    names and line, the error), so that a caller can tell them rather than leave them out silently."""
    skipped: list[str] = []
    token = _skips.set(skipped)
    try:
        yield skipped
    finally:
        _skips.reset(token)


class RecommenderRepository:
    def __init__(self, recommenders: list[type[BaseTestRecommender]], test_pool_config: ConfigTestPool) -> None:
        logger.setLevel(logging.INFO)
        # One shared pool: its templates load once for every recommender.
        self.recommender_instances = [recommender(test_pool_config, logger) for recommender in recommenders]

    def recommend(self, state: State, target_state: State | None = None) -> list[EntityTest]:
        """The tests every recommender of the state's kind gives it; each recommender that fails on
        it is logged and told to the `recommendation_skips` being collected."""
        tests: list[EntityTest] = []
        if isinstance(state, AbstractDataState) and holds_no_rows(state):
            return tests  # no test checks anything of data without rows
        for recommender in self.recommender_instances:
            if not isinstance(state, recommender.input_state_type):
                continue
            # Scanned data can be anything (a 3-D array, a column of bytes): a recommender that
            # cannot handle this state gives it nothing, and the others still do.
            try:
                tests.extend(recommender.recommend(state=state, target_state=target_state))
            except Exception as error:
                if isinstance(error, MemoryError) and bounding():
                    raise  # the work's memory bound is reached for every recommender, not this one's trouble
                text = (f"{type(recommender).__name__} skipped {sorted(state.names) or 'a nameless state'} "
                        f"(line {state.line_no}): {type(error).__name__}: {error}")
                logger.warning("%s", text)
                skipped = _skips.get()
                if skipped is not None:
                    skipped.append(text)
        return tests
