"""Data-pattern test: every row that breaks a row rule."""

from __future__ import annotations

import logging
from typing import Any

import pandas as pd

from ovix_vantrel.core.datasets.conditions import rule_mask
from ovix_vantrel.core.issues.issues import Issue, IssueAggregate, SegmentBuilder
from ovix_vantrel.engine.interfaces.ovix_tests.base_test import OvixV2Test

ISSUE_NAME = "Data Pattern Violation"
_THRESHOLD = (1.0, 1.0)


class PandasLogicTest(OvixV2Test):
    """Rows on which ``rule_logic`` is false, each reported with the text of the row.

    The rule is parsed by the native rule grammar and evaluated as a mask; it never reaches an
    expression evaluator, so it can only compare columns, literals and their arithmetic.
    """

    name = "pandas_logic_test"

    def __call__(self, dataset: Any, rule_logic: str, **kwargs: Any) -> tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]:
        logger = logging.getLogger(__name__)
        frame = dataset.dataframe
        row_count = len(frame)
        violating = frame[~rule_mask(frame, rule_logic)]
        segment = (SegmentBuilder().reset().add_name("global").add_business_rule(rule_logic)
                   .add_global_tag(global_tag=True).add_mask([]).add_number_of_samples(row_count).build())
        logger.info("Found %d rows which violate data pattern.", len(violating))
        issues = [
            Issue(name=ISSUE_NAME, feature="all", segment="global", threshold=_THRESHOLD, record=str(pair))
            for pair in violating.iterrows()
        ]
        summary = IssueAggregate(name=ISSUE_NAME, total_issues_tested=row_count, issues_found=len(issues),
                                 threshold=_THRESHOLD)
        return pd.DataFrame([segment]), pd.DataFrame(issues), pd.DataFrame([summary])


__all__ = ["PandasLogicTest"]
