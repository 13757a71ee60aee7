"""Experimental Great Expectations pipeline."""

from __future__ import annotations

import logging
from ctypes import ArgumentError
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from ovix_vantrel.core.expectations import (
    EXPECTATION_SUITE_NAME,
    ExpectationResult,
    SuiteEntry,
    _get_batch_request,
    _is_spark,
    add_suite_entries,
    check_suite_entry,
    counted_suite_results,
    get_expectation_results,
    get_validator,
    is_pattern_entry,
    pattern_entry_result,
    read_json_suite,
    refuse_row_conditions,
    row_condition_mask,
    validator_of_frame,
)
from ovix_vantrel.core.issues import Issue, IssueAggregate
from ovix_vantrel.core.issues.issues import SegmentBuilder
from ovix_vantrel.core.pipelines.data_issues_pipeline.data_issues_pipeline import publish_all_segment
from ovix_vantrel.core.pipelines.pipeline import Pipeline, Step

__all__ = ["GEPipeline", "GEStep"]

_ALL = "all"
_RUNTIME_CONFIGURATION = {"result_format": "COMPLETE"}


class GEStep(Step):
    """Great Expectations Pipeline Step"""

    def __init__(
        self,
        *,
        dataset: Any,
        validator: Any = None,
        context: Any = None,
        suite_name: Optional[str] = None,
        results: Any = None,
        json_suite: Optional[List[Dict[str, Any]]] = None,
    ) -> None:
        if not (validator or (context and suite_name) or results or json_suite):
            raise ArgumentError("Scan requires either a validator, context and suite name, checkpoint results or json suite")
        _require_object("validator", validator, "a Great Expectations validator", _VALIDATOR_METHODS)
        _require_object("context", context, "a Great Expectations data context", _CONTEXT_METHODS)
        _require_object("results", results, "a Great Expectations checkpoint result", _RESULTS_METHODS)
        if suite_name is not None and not isinstance(suite_name, str):
            raise ValueError(f"suite_name: expected the name of a suite in the context, got {type(suite_name).__name__}")
        self.dataset = dataset
        self.validator = validator
        self.context = context
        self.suite_name = suite_name
        self.results = results
        self.json_suite = json_suite
        super().__init__()

    def _run_checkpoint(self, log: logging.Logger, pipeline: Pipeline) -> List[ExpectationResult]:
        checkpoint_name = pipeline.name + " checkpoint"
        conditional: Dict[str, List[SuiteEntry]] = {}
        bounded: List[SuiteEntry] = []
        log.info("Running Great Expectation scans")
        if self.json_suite:
            entries = read_json_suite(self.json_suite)
            if not _is_spark(self.dataset):
                counted = counted_suite_results(self.dataset.to_dataframe(), entries)
                if counted is not None:
                    return counted
            self.validator = get_validator(self.dataset)
            # Every entry is checked before any expectation is added or run.
            for entry in entries:
                check_suite_entry(self.validator, entry)
            if not _is_spark(self.dataset):
                # On pandas data the standard engine would match a suite's patterns without a bound.
                bounded = [entry for entry in entries if is_pattern_entry(entry)]
                entries = [entry for entry in entries if not is_pattern_entry(entry)]
            add_suite_entries(self.validator, [entry for entry in entries if entry.row_condition is None])
            for entry in entries:
                if entry.row_condition is not None:
                    conditional.setdefault(entry.row_condition, []).append(entry)
        if self.validator:
            refuse_row_conditions(self.validator.expectation_suite.expectations)
            # A validator only collects expectations: its suite is saved so the checkpoint can run it.
            self.validator.save_expectation_suite(discard_failed_expectations=False)
            context = self.validator.data_context
            # The validator's own suite runs, whichever suite it was built with.
            suite_name = self.validator.expectation_suite_name or EXPECTATION_SUITE_NAME
            checkpoint = dict(validator=self.validator, expectation_suite_name=suite_name)
        else:
            context = self.context
            refuse_row_conditions(context.get_expectation_suite(expectation_suite_name=self.suite_name).expectations)
            checkpoint = dict(batch_request=_get_batch_request(self.dataset, context),
                              expectation_suite_name=self.suite_name)
        results = _checkpoint_results(context, checkpoint_name, **checkpoint)
        if conditional or bounded:
            frame = self.dataset.to_dataframe()
            for entry in bounded:
                condition = entry.row_condition
                rows = frame if condition is None else frame[_condition_mask_of(frame, condition, [entry])]
                results.append(pattern_entry_result(rows, entry)._replace(segment=condition))
            for condition, group in conditional.items():
                # The rows a condition selects get a validator of their own; no condition text reaches it.
                validator = validator_of_frame(frame[_condition_mask_of(frame, condition, group)])
                add_suite_entries(validator, [entry._replace(row_condition=None) for entry in group])
                validator.save_expectation_suite(discard_failed_expectations=False)
                results.extend(result._replace(segment=condition) for result in _checkpoint_results(
                    validator.data_context, checkpoint_name, validator=validator,
                    expectation_suite_name=EXPECTATION_SUITE_NAME))
        return results

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        """Execute the expectations and log results"""
        if self.results is None:
            expectation_results = self._run_checkpoint(log, pipeline)
        else:
            expectation_results = get_expectation_results(self.results)
        publish_all_segment(pipeline, self.dataset.number_of_samples)
        conditions = [condition for condition in dict.fromkeys(result.segment for result in expectation_results)
                      if condition is not None]
        frame = self.dataset.to_dataframe() if conditions else None
        segments = {condition: _publish_segment(pipeline, frame, condition) for condition in conditions}

        aggregates: Dict[Tuple[str, Optional[str]], IssueAggregate] = {}
        for result in expectation_results:
            if result.error is not None:
                # An expectation that could not run checked nothing: a failure, never a pass.
                log.warning(f"The expectation {result.name} could not run: {result.error}")
                count, failed = 1, 1
            elif result.failed is None:
                # A result that counts no elements (a table-level expectation, a column statistic)
                # is one test, failed when the expectation failed.
                count, failed = 1, 0 if result.success else 1
            else:
                # An expectation that succeeded (its unexpected elements within its `mostly` margin)
                # raises no issue; its elements all count as tested.
                failed = 0 if result.success else result.failed
                # A result without an element count counts only its failures.
                count = result.failed if result.count is None else result.count
            passed = count - failed
            key = (result.name, result.column)
            aggregate = aggregates.get(key)
            if aggregate is None:
                features = set() if result.column is None else {result.column}
                aggregate = IssueAggregate(
                    name=result.name, features=features, total_issues_tested=0, threshold=result.threshold
                )
                aggregates[key] = aggregate
                pipeline.add_aggregate_issue(aggregate)
            # Repeated (expectation, column) pairs add their own passed elements too.
            aggregate.total_issues_tested += passed
            for _ in range(failed):
                # An expectation that could not run carries why, for whoever reads the issues alone.
                issue = Issue(name=result.name, feature=result.column, segment=segments.get(result.segment, _ALL),
                              threshold=result.threshold, error_overview=result.error)
                aggregate.add_issue_found(issue)
                pipeline.add_issue(issue)


def _publish_segment(pipeline: Pipeline, frame: Any, condition: str) -> str:
    """The segment of the rows a row condition selects (a group of a grouped profile), named by it."""
    mask = np.asarray(row_condition_mask(frame, condition), dtype=bool)
    builder = (SegmentBuilder().reset().add_name(condition).add_business_rule(condition).add_mask(mask)
               .add_total_number_of_samples(len(frame)))
    return pipeline.add_segment(builder.build())


# What the step calls on each object it is given; a configuration file can give only data (a
# mapping, a text), which has none of them.
_VALIDATOR_METHODS = ("save_expectation_suite", "expectation_suite_name", "data_context")
_CONTEXT_METHODS = ("get_expectation_suite", "add_or_update_checkpoint")
_RESULTS_METHODS = ("list_validation_results",)


def _require_object(argument: str, value: Any, expected: str, methods: Tuple[str, ...]) -> None:
    if value is None or all(hasattr(value, method) for method in methods):
        return
    raise ValueError(
        f"{argument}: expected {expected}, got {type(value).__name__}; a configuration file gives a scan of "
        "expectations its suite as json_suite (a list of expectations), not as an object")


def _condition_mask_of(frame: Any, condition: str, group: List[SuiteEntry]) -> Any:
    try:
        return row_condition_mask(frame, condition)
    except ValueError as error:
        raise ValueError(f"{group[0].label}: {error}") from None


def _checkpoint_results(context: Any, name: str, **checkpoint: Any) -> List[ExpectationResult]:
    checkpoint_run = context.add_or_update_checkpoint(
        name=name, runtime_configuration=dict(_RUNTIME_CONFIGURATION), **checkpoint
    )
    try:
        run_results = checkpoint_run.run(result_format="COMPLETE")
    finally:
        # The checkpoint is temporary: none is left behind in the context, even by a failed run.
        context.checkpoint_store.delete_checkpoint(name=name)
    return get_expectation_results(run_results)


class GEPipeline(Pipeline):
    """Pipeline for running GE expectations against the dataset"""

    TYPE = "data"

    def __init__(
        self, *, dataset: Any, validator: Any = None, context: Any = None, suite_name: Optional[str] = None,
        results: Any = None, json_suite: Optional[List[Dict[str, Any]]] = None,
    ) -> None:
        step = GEStep(
            dataset=dataset, validator=validator, context=context, suite_name=suite_name, results=results,
            json_suite=json_suite,
        )
        super().__init__(steps=[step])
