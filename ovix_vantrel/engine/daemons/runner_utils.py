"""Whole-scan test runs: every recommended test of a scan, grouped by the state it tests."""

from __future__ import annotations

import logging
from collections import defaultdict
from typing import Any

from ovix_vantrel.engine.daemons.utils import batch_run_parts

logger = logging.getLogger(__name__)


def run_tests(scan_results: Any, test_recommender_repository: Any = None, test_runner: Any = None,
              rca_repo: Any = None, max_tests: int = 15, telemetry: Any = None) -> dict:
    """State -> its test results in run order; a test that fails is skipped and the run goes on."""
    test_recommender_repository, test_runner = batch_run_parts(scan_results, test_recommender_repository,
                                                               test_runner, rca_repo, telemetry)
    results: dict = defaultdict(list)
    for state in scan_results.debug_candidate_test_states:
        for test in test_recommender_repository.recommend(state)[:max_tests]:
            try:
                results[state].append(test_runner.run(test))
            except Exception:
                logger.debug("Unhandled exception while running %s on variable with names %s", test.name,
                             state.names)
    return results


def run_rca_on_test_results(test_results_dict: dict, scan_results: Any) -> dict:
    """State -> (its last failed result that carries an RCA plan, that plan's RCA results), by line."""
    from ovix_vantrel.engine.entities.rca_config import OvixTestContext
    from ovix_vantrel.engine.implementations.rca import OvixLineageRCARunner

    analyses = {}
    for state, results in test_results_dict.items():
        qualifying = [result for result in results
                      if result.rca_config is not None and result.number_of_issues() > 0 and result.test is not None]
        if not qualifying:
            continue
        result = qualifying[-1]
        context = OvixTestContext.from_test(test_config=result.test, scan_results=scan_results)
        analyses[state] = (result, OvixLineageRCARunner.run(rca_config=result.rca_config, test_context=context,
                                                            code_scanner_result=scan_results,
                                                            explained_test=result.test))
    return dict(sorted(analyses.items(), key=lambda item: item[0].line_no))
