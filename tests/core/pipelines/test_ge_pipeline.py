"""The Great Expectations pipeline: its sources of results, the issues and aggregates it makes of them."""

import logging
from ctypes import ArgumentError
from types import SimpleNamespace

import pandas as pd
import pytest

from ovix_vantrel.core import expectations as ex
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.pipelines import GEPipeline

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")

# Imported through the bridge, which keeps Great Expectations' optional probes from ending the process.
if ex.gx is ex.NO_GE_MODULE:
    pytest.skip("Great Expectations is not installed", allow_module_level=True)
from great_expectations.core import ExpectationConfiguration, ExpectationValidationResult  # noqa: E402


def _dataset(ages=(20, 30, 40, 50, 60, 70, 80, 90, 150, 160)):
    frame = pd.DataFrame({"age": list(ages), "city": list("abcabcabca")[: len(ages)], "y": [0, 1] * (len(ages) // 2)})
    return SimpleDatasetBuilder.from_split_dataframes(training=frame, target_feature="y").build()


def _result(name, kwargs, success, **details):
    return ExpectationValidationResult(
        success=success, expectation_config=ExpectationConfiguration(expectation_type=name, kwargs=kwargs),
        result=details,
    )


def _checkpoint_result(*results):
    """What a checkpoint run hands back: its validations, each a list of expectation results."""
    return SimpleNamespace(list_validation_results=lambda: [SimpleNamespace(results=list(results))])


def _summary(pipeline):
    return [(a.name, sorted(map(str, a.features)), a.total_issues_tested, a.issues_found)
            for a in pipeline.get_aggregate_issues()]


def test_results_are_converted_without_running_anything(caplog):
    between = {"column": "age", "min_value": 0, "max_value": 100}
    results = _checkpoint_result(
        _result("expect_column_values_to_be_between", between, False, element_count=10, unexpected_count=3),
        _result("expect_column_values_to_not_be_null", {"column": "city"}, True, element_count=10, unexpected_count=0),
        # The same expectation and column again: its passed elements count too.
        _result("expect_column_values_to_be_between", between, False, element_count=10, unexpected_count=1),
        # No element count: only its failures were tested.
        _result("expect_compound_columns_to_be_unique", {"column_list": ["age", "city"]}, False, unexpected_count=2),
        _result("expect_table_row_count_to_equal", {"value": 3}, False),
    )
    pipeline = GEPipeline(dataset=_dataset(), results=results)
    with caplog.at_level(logging.INFO):
        pipeline.run()
    assert "Running Great Expectation scans" not in caplog.text
    assert _summary(pipeline) == [
        ("expect_column_values_to_be_between", ["age"], 20, 4),
        ("expect_column_values_to_not_be_null", ["city"], 10, 0),
        ("expect_compound_columns_to_be_unique", ["age, city"], 2, 2),
        # A table-level result is one test; failed, it is one issue of no feature.
        ("expect_table_row_count_to_equal", [], 1, 1),
    ]
    issues = pipeline.get_issues_output()
    assert len(issues) == 7 and issues[0] == issues[3] and issues[-1].feature is None
    assert (issues[0].feature, issues[0].segment, issues[0].threshold) == ("age", "all", (0, 100))
    first = pipeline.get_aggregate_issues()[0]
    assert first.segments == {"all"} and first.threshold == (0, 100)
    [segment] = pipeline.get_segments()
    assert (segment.name, segment.is_global, segment.number_of_samples) == ("all", True, 10)


def test_json_suite_runs_as_a_temporary_checkpoint(caplog):
    dataset = _dataset()
    pipeline = GEPipeline(dataset=dataset, json_suite=[
        {"expect_column_values_to_be_between": {"column": "age", "min_value": 0, "max_value": 100}},
        {"expect_column_values_to_not_be_null": "city"},
    ])
    with caplog.at_level(logging.INFO):
        pipeline.run()
    assert "Running Great Expectation scans" in caplog.text
    assert _summary(pipeline) == [
        ("expect_column_values_to_be_between", ["age"], 10, 2),
        ("expect_column_values_to_not_be_null", ["city"], 10, 0),
    ]
    context = ex.get_validator(dataset).data_context
    assert context.list_checkpoints() == []


@pytest.mark.parametrize(
    "expectation, summary",
    [
        ({"expect_table_row_count_to_be_between": {"min_value": 20, "max_value": 30}},
         ("expect_table_row_count_to_be_between", [], 1, 1)),
        ({"expect_table_row_count_to_be_between": {"min_value": 1, "max_value": 30}},
         ("expect_table_row_count_to_be_between", [], 1, 0)),
        ({"expect_column_mean_to_be_between": {"column": "age", "min_value": 0, "max_value": 10}},
         ("expect_column_mean_to_be_between", ["age"], 1, 1)),
        # An expectation that could not run is a failure, never a pass.
        ({"expect_column_values_to_not_be_null": "nope"}, ("expect_column_values_to_not_be_null", ["nope"], 1, 1)),
    ],
)
def test_results_without_element_counts_are_one_test_each(caplog, expectation, summary):
    pipeline = GEPipeline(dataset=_dataset(), json_suite=[expectation])
    with caplog.at_level(logging.WARNING):
        pipeline.run()
    assert _summary(pipeline) == [summary]
    assert len(pipeline.get_issues_output()) == summary[3]
    assert ('The column "nope"' in caplog.text) == (summary[1] == ["nope"])


def test_a_callers_validator_runs_its_own_suite():
    dataset = _dataset()
    context = ex._ephemeral_context()
    request = ex._get_batch_request(dataset, context)
    context.add_or_update_expectation_suite(expectation_suite_name="mine")
    validator = context.get_validator(batch_request=request, expectation_suite_name="mine")
    validator.interactive_evaluation = False
    validator.expect_column_values_to_be_between(column="age", min_value=0, max_value=155)
    pipeline = GEPipeline(dataset=dataset, validator=validator, context=context, suite_name="other")
    pipeline.run()
    assert _summary(pipeline) == [("expect_column_values_to_be_between", ["age"], 10, 1)]


def test_context_and_suite_name_run_the_named_suite():
    dataset = _dataset()
    context = ex._ephemeral_context()
    suite = context.add_or_update_expectation_suite(expectation_suite_name="named")
    suite.add_expectation(ExpectationConfiguration(
        expectation_type="expect_column_values_to_be_in_set", kwargs={"column": "city", "value_set": ["a", "b"]}
    ))
    context.add_or_update_expectation_suite(expectation_suite=suite)
    pipeline = GEPipeline(dataset=dataset, context=context, suite_name="named")
    pipeline.run()
    assert _summary(pipeline) == [("expect_column_values_to_be_in_set", ["city"], 10, 3)]
    assert context.list_checkpoints() == []


@pytest.mark.parametrize("arguments", [{}, {"context": object()}, {"suite_name": "s"}, {"json_suite": []}])
def test_a_source_of_expectations_is_required(arguments):
    with pytest.raises(ArgumentError, match="Scan requires either a validator, context and suite name, "
                                            "checkpoint results or json suite"):
        GEPipeline(dataset=_dataset(), **arguments)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: GEPipeline(dataset=_dataset(), json_suit=[]), "unexpected keyword argument 'json_suit'"),
        (lambda: GEPipeline(_dataset()), "positional argument"),
        (lambda: GEPipeline(json_suite=[]), "missing 1 required keyword-only argument: 'dataset'"),
    ],
    ids=["misspelt keyword", "dataset by position", "no dataset"],
)
def test_a_call_that_does_not_fit_names_the_pipeline(call, message):
    with pytest.raises(TypeError, match=message) as refused:
        call()
    assert str(refused.value).startswith("GEPipeline.__init__()")


def test_a_suite_naming_a_non_expectation_method_is_refused():
    pipeline = GEPipeline(dataset=_dataset(), json_suite=[{"save_expectation_suite": {"filepath": "/tmp/x"}}])
    with pytest.raises(ValueError, match="Unable to find expectation"):
        pipeline.run()
