"""A language model's common-sense verdict on mined expectations."""

from __future__ import annotations

import json
import logging
import re
import uuid
from typing import Any, Dict, List, Optional

import pandas as pd
from pandas.api.types import is_numeric_dtype

from ovix_vantrel.agent.failures import CUT_OFF, CutOffReplyError
from ovix_vantrel.agent.keys import hide_keys
from ovix_vantrel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import LLM, LLMProvider

logger = logging.getLogger(__name__)

_INDENT = " " * 20
_INSTRUCTIONS = f"""Use common sense to evaluate each rule. Extract 'Confidence:', 'Support:' and 'rule id:' values from the text.
{_INDENT}Ensure that the output is in the following format:
{_INDENT}```json
{_INDENT}{{
{_INDENT}"rule_evaluations": [
{_INDENT}    {{
{_INDENT}    "rule id": <str>,
{_INDENT}    "evaluation": "valid" or "not valid",
{_INDENT}    "explanation": "Common-sense reasoning.",
{_INDENT}    "confidence": <float>,
{_INDENT}    "support": <float>
{_INDENT}    }}
{_INDENT}]
{_INDENT}}}
{_INDENT}```"""
_BLANK_LINE = re.compile(r"^[ \t]+$", re.MULTILINE)


def _pipe_table(header: List[str], rows: List[Dict[str, Any]]) -> str:
    """A Markdown pipe table, columns padded to their widest cell."""
    cells = [header] + [[str(row[key]) for key in header] for row in rows]
    widths = [max(len(line[i]) for line in cells) for i in range(len(header))]
    lines = ["| " + " | ".join(cell.ljust(width) for cell, width in zip(line, widths)) + " |" for line in cells]
    lines.insert(1, "|" + "|".join("-" * (width + 2) for width in widths) + "|")
    return "\n".join(lines)


def _rule_evaluations(reply: Any) -> Optional[List[Dict[str, Any]]]:
    """The evaluations of a parsed reply; None when the reply does not have the asked-for shape.
    A model's reply is outside input: one malformed verdict must not cost the mined tests."""
    evaluations = reply.get("rule_evaluations") if isinstance(reply, dict) else None
    if not isinstance(evaluations, list) or not all(isinstance(entry, dict) for entry in evaluations):
        return None
    return evaluations


# The verdict of a rule whose batch got no readable reply: told apart from a rule the model rejected.
UNREAD = "not read"
NO_MODEL = "no language model judged the rules (the LLM agents are off, or no service is set)"
CUT_OFF_REASON = "the model's reply was cut off at its token limit before it was complete"
# The summary shows the columns the rules name; rules naming none get the first columns up to this many.
SUMMARY_COLUMNS = 40


def _unread(rules: List[Dict[str, Any]], reason: str) -> List[Dict[str, Any]]:
    logger.warning("[DataProfiler] No verdict on %d rule(s): %s", len(rules), reason)
    return [{"rule id": rule.get("rule_id", position), "evaluation": UNREAD, "explanation": reason}
            for position, rule in enumerate(rules)]


class DataProfiler:
    def __init__(self, df: pd.DataFrame, llm: Optional[LLM] = None):
        self.df = df
        self.llm = llm if llm is not None else LLMProvider.get_instance()

    def generate_dataset_summary(self, columns: Optional[List[Any]] = None) -> str:
        logger.debug("[DataProfiler] Generating dataset summary...")
        rows = []
        for column in self.df.columns if columns is None else columns:
            values = self.df[column]
            mean = f"{values.mean():.2f}" if is_numeric_dtype(values.dtype) else "N/A"
            rows.append({"Column Name": column, "Data Type": str(values.dtype), "Mean": mean})
        return _pipe_table(["Column Name", "Data Type", "Mean"], rows)

    @staticmethod
    def _rewrite_rule_description(rule: Dict[str, Any]) -> str:
        description = rule.get("description", "")
        parameters = rule.get("parameters", {})
        if rule.get("name", "") == "expect_column_values_to_be_between":
            low, high = parameters.get("min_value"), parameters.get("max_value")
            if low is not None and high is not None:
                description = description.replace("to satisfy the condition", f"to be between {low} and {high}")
        return description

    def _summary_columns(self, texts: List[str]) -> List[Any]:
        named = [column for column in self.df.columns if any(str(column) in text for text in texts)]
        return named or list(self.df.columns[:SUMMARY_COLUMNS])

    def generate_rule_evaluation_prompt(self, rules: List[Dict[str, Any]]) -> str:
        logger.debug("[DataProfiler] Generating rule evaluation prompt...")
        lines = []
        for position, rule in enumerate(rules):
            text = self._rewrite_rule_description(rule) or "No description"
            lines.append(f"Rule {rule.get('rule_id', position)}: {text}")
        prompt = "\n" + _INDENT + _INSTRUCTIONS + "\n\n" + _INDENT + "\n".join(lines) + "\n" + " " * 16
        prompt = _BLANK_LINE.sub("", prompt.strip())
        if not isinstance(self.df, pd.DataFrame) or self.df.shape[1] == 0:
            return prompt
        # Common sense about a rule needs to know what its columns hold.
        summary = self.generate_dataset_summary(self._summary_columns(lines))
        return f"{prompt}\n\nThe dataset the rules were mined from ({len(self.df)} rows):\n{summary}"

    def evaluate_rule_validity(self, rules: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
        logger.info("[DataProfiler] Evaluating rule validity via LLM...")
        if self.llm is None:
            logger.info("No LLM backend.")
            return []
        prompt = self.generate_rule_evaluation_prompt(rules)
        try:
            reply = self.llm.send_prompt(prompt)
        except Exception as error:
            # Through the daemon's relay the failure arrives as its text.
            if isinstance(error, CutOffReplyError) or CUT_OFF in str(error):
                return _unread(rules, CUT_OFF_REASON)
            return _unread(rules, f"the model could not be asked: {hide_keys(str(error))}")
        logger.debug(f"Obtained response \n {reply}")
        start, end = reply.find("{"), reply.rfind("}")
        if start < 0 or end < 0:
            return _unread(rules, "the model's reply holds no JSON object")
        try:
            evaluations = _rule_evaluations(json.loads(reply[start:end + 1]))
        except ValueError as error:
            return _unread(rules, f"the model's reply is not valid JSON ({error})")
        if evaluations is None:
            return _unread(rules, "the model's rule evaluations are not a list of objects")
        logger.info("[DataProfiler] Received rule evaluations from LLM")
        return evaluations

    def rules_cleaner_enhanced(self, expectations: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
        logger.info(f"[DataProfiler] Enhanced rule cleaning on {len(expectations)} rules.")
        by_description: Dict[str, Dict[str, Any]] = {}
        for expectation in reversed(expectations):
            by_description[expectation.get("description", "")] = expectation
        cleaned = list(by_description.values())
        for expectation in cleaned:
            expectation["rule_id"] = str(uuid.uuid4())
        logger.info(f"[DataProfiler] Cleaned {len(cleaned)} rules.")
        return cleaned

    def batch_rules(self, rules: List[Dict[str, Any]], batch_size: int = 1) -> List[List[Dict[str, Any]]]:
        logger.info(f"[DataProfiler] Batching rules into {batch_size}-sized chunks.")
        if batch_size == 0:
            raise ValueError("batch_size must be at least 1")
        if batch_size < 0:
            return []
        return [rules[start:start + batch_size] for start in range(0, len(rules), batch_size)]

    def evaluate_rules_validity_batch(self, rules: List[Dict[str, Any]], batch_size: int = 3) -> List[Dict[str, Any]]:
        logger.info("[DataProfiler] Evaluating rules in batches.")
        evaluations: List[Dict[str, Any]] = []
        for batch in self.batch_rules(rules, batch_size=batch_size):
            evaluations.extend(self.evaluate_rule_validity(batch))
        return evaluations

    @staticmethod
    def filter_expectations(expectations: List[Dict[str, Any]], profiler: "DataProfiler") -> List[Dict[str, Any]]:
        cleaned = profiler.rules_cleaner_enhanced(expectations)
        if profiler.llm is None:
            # Not judged is not rejected: without a model every rule's verdict stays unread.
            evaluations = [{"rule id": rule["rule_id"], "evaluation": UNREAD, "explanation": NO_MODEL}
                           for rule in cleaned]
        else:
            evaluations = profiler.evaluate_rules_validity_batch(cleaned)
        logger.info(f"Evaluation Rules = {evaluations}")
        return DataProfiler.join_rules_with_expectations(evaluations, cleaned)

    @staticmethod
    def second_order_verifier(rule_evaluations: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
        for evaluation in rule_evaluations:
            if evaluation.get("evaluation", "not valid") == "not valid" and (
                    evaluation.get("confidence", 0.0) > 0.2 or evaluation.get("support", 0.0) > 0.2):
                evaluation["evaluation"] = "valid"
        return rule_evaluations

    @staticmethod
    def join_rules_with_expectations(rule_evaluations: List[Dict[str, Any]],
                                     expectations: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
        # A rule the model judged is validated or not; one whose verdict could not be read is neither.
        verdicts = {str(evaluation.get("rule id")): None if evaluation.get("evaluation") == UNREAD
                    else evaluation.get("evaluation", "not valid") == "valid"
                    for evaluation in rule_evaluations}
        joined = []
        for expectation in expectations:
            copy = dict(expectation)
            if "metadata" in copy:
                copy["metadata"]["LLM Validated"] = verdicts.get(str(copy.get("rule_id", "none")), False)
            copy.pop("rule_id", None)
            joined.append(copy)
        return joined
