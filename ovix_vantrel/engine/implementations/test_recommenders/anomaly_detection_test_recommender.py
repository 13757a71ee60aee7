"""Data-pattern tests mined from the scanned table itself rather than taken from the pool.

Not among the package's exports: mining is costly, so only callers that pass this class
to a repository get it.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from ovix_vantrel.engine.entities.scanner import AbstractDataState
from ovix_vantrel.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner import State
    from ovix_vantrel.engine.entities.test_config.entity_test import EntityTest

MININUM_SAMPLE_SIZE = 1000
MININUM_SUPPORT = 0.05
MINIMUM_CONFIDENCE = 0.9
MINIMUM_COLUMNS = 2


class AnomalyDetectionTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState

    def recommend(self, state: State, target_state: State | list[State] | None = None) -> list[EntityTest]:
        if not isinstance(state, AbstractDataState) or state.is_lazy:
            return []
        try:
            return self._mine(state)
        except Exception as error:
            self.logger.error(f"Error {error} while finding recommendations for {state.names}. "
                              "No recommendations obtained.")
            return []

    def _mine(self, state: AbstractDataState) -> list[EntityTest]:
        from ovix_vantrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine
        from ovix_vantrel.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler import (
            DataProfiler,
        )
        from ovix_vantrel.engine.anomaly_detection.detectors.rules_engine.rules_optimizer import (
            RulesEngineParamOptimizer,
        )
        from ovix_vantrel.engine.entities.test_config import EntityTest

        optimizer = RulesEngineParamOptimizer()
        table = state.dataframe
        id_features = state.id_features_in_lineage
        if id_features:
            table = table.drop(columns=[label for label in table.columns if label in id_features])
        if len(table.columns) < MINIMUM_COLUMNS or len(table) < MININUM_SAMPLE_SIZE:
            return []
        expectations = RuleEngine(dataframe=table, optimizer=optimizer).generate_expectations(
            min_confidence_threshold=MINIMUM_CONFIDENCE, min_support_threshold=MININUM_SUPPORT)
        profiler = DataProfiler(state.value)
        if not isinstance(expectations, list):
            raise ValueError("Unexpected output from rules engine")
        kept = DataProfiler.filter_expectations(
            expectations=[expectation.model_dump() for expectation in expectations], profiler=profiler)
        tests = [EntityTest.model_validate(mapping) for mapping in kept]
        for test in tests:
            test.parameters["dataset"] = state.object_id
        return tests
