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


class Outliers:
    def recommend(self, state):
        return [z_score({"dataset": state.object_id, "threshold": 3.0}),
                z_score({"dataset": state.object_id, "threshold": 2.0})]


def test_failed_results_with_a_plan_get_one_analysis_per_state_in_line_order():
    scan = CodeScannerResult()
    values = np.r_[np.zeros(30), 100.0]
    for line, name in ((30, "late"), (10, "early")):
        scan.add_result(DataframeState(line_no=line, value=pd.DataFrame({"x": values}), names={name}))
    results = runner_utils.run_tests(scan_results=scan, test_recommender_repository=Outliers())
    late, early = (next(state for state in results if name in state.names) for name in ("late", "early"))
    assert all(result.rca_config is not None for result in results[late])
    results[early][1].rca_config = None  # without a plan, the earlier failed result is the one analysed

    analyses = runner_utils.run_rca_on_test_results(test_results_dict=results, scan_results=scan)
    assert list(analyses) == [early, late]
    assert analyses[early][0] is results[early][0] and analyses[late][0] is results[late][1]
    ((node, context, test), analysed), = analyses[late][1].results.items()
    assert (node, context.dataset.name, test) == ("A", "late", "z_score") and analysed.number_of_issues() == 1
    assert runner_utils.run_rca_on_test_results(test_results_dict={}, scan_results=scan) == {}
