"""Whole-scan test runs: every recommended test of every candidate state."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.engine.daemons import runner_utils, utils
from ovix_vantrel.engine.entities.scanner import DataframeState
from ovix_vantrel.engine.entities.test_config import EntityTest
from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult


def z_score(parameters):
    return EntityTest(name="z_score", category="univariate", parameters=parameters, description="d",
                      number_of_datasets_required=1, number_of_models_required=0, feature_type=["numerical"],
                      version="2.0.0", active=True)


class Repository:
    """Recommends, for each state, a failing test (no dataset) between working ones."""

    def recommend(self, state):
        working = z_score({"dataset": state.object_id})
        return [working, z_score({"threshold": 1.0}), working, working]


@pytest.fixture
def scan():
    result = CodeScannerResult()
    result.add_result(DataframeState(line_no=2, value=pd.DataFrame({"x": np.arange(10.0)}), names={"frame"}))
    return result


def test_failing_tests_are_skipped_and_the_limit_counts_per_state(scan):
    results = runner_utils.run_tests(scan_results=scan, test_recommender_repository=Repository(), max_tests=3)
    (state,) = scan.debug_candidate_test_states
    assert [result.test_name for result in results[state]] == ["z_score", "z_score"]
    assert results[object()] == []
    assert runner_utils.run_tests(scan_results=scan, test_recommender_repository=Repository(), max_tests=0) == {}


def test_the_flat_variant_stops_at_the_first_failure(scan):
    with pytest.raises(KeyError, match="dataset"):
        utils.run_tests(scan_results=scan, test_recommender_repository=Repository())
    assert len(utils.run_tests(scan_results=scan, test_recommender_repository=Repository(), max_tests=1)) == 1
