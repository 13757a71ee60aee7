"""Data-pattern test: the rows that break a row rule, judged against how often the rule should hold."""

from __future__ import annotations

import logging
import math
from numbers import Integral, Real
from typing import Any, Optional

import numpy as np
import pandas as pd

from ovix_vantrel.core.datasets.conditions import rule_mask
from ovix_vantrel.core.issues.issues import Issue, IssueAggregate, SegmentBuilder
from ovix_vantrel.engine.interfaces.ovix_tests.base_test import OvixV2Test

ISSUE_NAME = "Data Pattern Violation"
_THRESHOLD = (1.0, 1.0)
# How far below its mined confidence a rule's share may fall before data break it, besides the
# sampling error of the two shares compared.
CONFIDENCE_MARGIN = 0.05
# Standard errors of the difference of the two shares a batch may lie below the confidence: three
# keep a clean sample like the mined table passing (a false alarm about once in 700 tests) while a
# rule that holds clearly less often still fails.
SAMPLING_ALLOWANCE = 3.0


def required_share(confidence: float, margin: float, rows: int, mined_rows: Optional[int] = None) -> float:
    """The least share of the ``rows`` an antecedent selects on which a rule mined with
    ``confidence`` must hold: the confidence less ``margin`` and less three standard errors of the
    difference between a share measured on that many rows and the confidence, itself a share of the
    ``mined_rows`` the antecedent selected where it was mined (taken as exact when not known)."""
    if rows == 0:
        return 0.0
    spread = 1.0 / rows + (1.0 / mined_rows if mined_rows else 0.0)
    standard_error = math.sqrt(confidence * (1.0 - confidence) * spread)
    return max(0.0, confidence - margin - SAMPLING_ALLOWANCE * standard_error)


# The chance, three standard errors out, of a false verdict the sampling allowance accepts.
_CHANCE_LEVEL = 0.5 * math.erfc(SAMPLING_ALLOWANCE / math.sqrt(2.0))


def asks_more_than_chance(confidence: float, mined_rows: int, chance_share: float,
                          margin: float = CONFIDENCE_MARGIN) -> bool:
    """Whether the test of a rule mined with ``confidence`` on the ``mined_rows`` its antecedent
    selected would fail a batch of as many rows in which the consequent holds only as often as on
    all rows (``chance_share``), as it does when the columns are unrelated. A test that such a batch
    passes checks no association; one whose required share is 0 cannot fail at all."""
    if mined_rows < 1 or not 0.0 <= chance_share <= 1.0:
        return False
    if confidence >= 1.0:
        # Every selected row must hold: unrelated columns give that with chance share ** rows.
        return chance_share ** mined_rows < _CHANCE_LEVEL
    least = required_share(confidence, margin, mined_rows, mined_rows)
    by_chance = chance_share + SAMPLING_ALLOWANCE * math.sqrt(chance_share * (1.0 - chance_share) / mined_rows)
    return least > 0.0 and least > by_chance


def _share_argument(name: str, value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, Real) or not 0.0 <= float(value) <= 1.0:
        raise ValueError(f"{name}: expected a share from 0 to 1, got {value!r}")
    return float(value)


def _held_to_confidence(frame: pd.DataFrame, holds: np.ndarray, antecedent_logic: Optional[str], confidence: float,
                        margin: float, mined_rows: Any, logger: logging.Logger) -> tuple[np.ndarray, tuple]:
    """The rows that count as breaking a rule of a confidence below 1 (none while it holds often
    enough among the rows its antecedent selects), and the share the test asked for."""
    if antecedent_logic is None:
        raise ValueError("antecedent_logic: a rule of a confidence below 1 needs the condition of its antecedent, "
                         "to count the rows its share is measured on")
    if mined_rows is not None and (isinstance(mined_rows, bool) or not isinstance(mined_rows, Integral)
                                   or mined_rows < 1):
        raise ValueError(f"mined_rows: expected a positive whole number of rows, got {mined_rows!r}")
    selected = np.asarray(rule_mask(frame, antecedent_logic), dtype=bool)
    selected_rows = int(selected.sum())
    kept = int((holds & selected).sum())
    least = required_share(confidence, margin, selected_rows, mined_rows)
    share = kept / selected_rows if selected_rows else math.nan
    logger.info("The rule holds on %d of the %d rows its antecedent selects (%s); at least %s expected.",
                kept, selected_rows, share, least)
    passed = not selected_rows or share >= least
    return (np.zeros(len(frame), dtype=bool) if passed else ~holds), (least, 1.0)


class PandasLogicTest(OvixV2Test):
    """Rows on which ``rule_logic`` is false, each reported with the text of the row.

    Without ``confidence`` (or with a confidence of 1) the rule must hold on every row: each row
    that breaks it is an issue. A mined rule of a lower confidence held only on that share of the
    ``mined_rows`` its antecedent (``antecedent_logic``) selected: the data pass while the rule holds
    on at least ``required_share(confidence, margin, selected rows, mined_rows)`` of the rows the
    antecedent selects in them, and otherwise every row that breaks it is an issue.

    The rules are parsed by the native rule grammar and evaluated as masks; they never reach an
    expression evaluator, so they can only compare columns, literals and their arithmetic.
    """

    name = "pandas_logic_test"

    def __call__(self, dataset: Any, rule_logic: str, antecedent_logic: Optional[str] = None,
                 confidence: Optional[float] = None, margin: float = CONFIDENCE_MARGIN,
                 mined_rows: Optional[int] = None, **kwargs: Any) -> tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]:
        logger = logging.getLogger(__name__)
        frame = dataset.dataframe
        row_count = len(frame)
        holds = rule_mask(frame, rule_logic)
        broken, threshold = ~holds, _THRESHOLD
        if confidence is not None and _share_argument("confidence", confidence) < 1.0:
            broken, threshold = _held_to_confidence(frame, holds, antecedent_logic, float(confidence),
                                                    _share_argument("margin", margin), mined_rows, logger)
        violating = frame[broken]
        segment = (SegmentBuilder().reset().add_name("global").add_business_rule(rule_logic)
                   .add_global_tag(global_tag=True).add_mask([]).add_number_of_samples(row_count).build())
        logger.info("Found %d rows which violate data pattern.", len(violating))
        issues = [
            Issue(name=ISSUE_NAME, feature="all", segment="global", threshold=threshold, record=str(pair))
            for pair in violating.iterrows()
        ]
        summary = IssueAggregate(name=ISSUE_NAME, total_issues_tested=row_count, issues_found=len(issues),
                                 threshold=threshold)
        return pd.DataFrame([segment]), pd.DataFrame(issues), pd.DataFrame([summary])


__all__ = ["CONFIDENCE_MARGIN", "PandasLogicTest", "asks_more_than_chance", "required_share"]
