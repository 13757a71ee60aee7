"""The Great Expectations bridge: validators of pandas datasets, JSON suites, results and
expectations made from data profiles."""

import gc
import math
import subprocess
import sys

import pandas as pd
import pytest

from ovix_vantrel.core import expectations as ex
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.datasets.dataprofile import FeatureDataProfile, FeatureType

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning", "ignore::UserWarning")


def _dataset(ages=(20, 30, None, 150)):
    frame = pd.DataFrame({"age": list(ages), "city": ["a", "b", "a", "c"], "y": [0, 1, 0, 1]})
    return SimpleDatasetBuilder.from_split_dataframes(training=frame, target_feature="y").build()


def _run(validator):
    validator.save_expectation_suite(discard_failed_expectations=False)
    checkpoint = validator.data_context.add_or_update_checkpoint(name="check", validator=validator)
    return checkpoint.run()


def test_validator_is_kept_per_dataset_while_it_lives():
    dataset, twin = _dataset(), _dataset()
    validator = ex.get_validator(dataset)
    assert ex.get_validator(dataset, context=ex._ephemeral_context()) is validator
    assert ex.get_validator(twin).data_context is not validator.data_context
    assert validator.expectation_suite.expectation_suite_name == ex.EXPECTATION_SUITE_NAME
    context = validator.data_context
    assert set(context.datasources[ex.DATASET_NAME].get_asset_names()) == {ex.DATA_ASSET_NAME}
    assert context.variables.anonymous_usage_statistics.enabled is False
    assert ex.get_context(dataset) is context
    del validator, context
    gc.collect()
    assert dataset not in ex._VALIDATORS_BY_DATASET


def test_batch_requests_of_one_context_carry_each_datasets_rows():
    context = ex._ephemeral_context()
    first, second = _dataset(), _dataset(ages=(1, 2, 3, 4))
    ex._get_batch_request(first, context)
    request = ex._get_batch_request(second, context)
    assert list(context.datasources) == [ex.DATASET_NAME]
    batch = context.get_batch_list(batch_request=request)[0]
    assert batch.data.dataframe["age"].tolist() == [1, 2, 3, 4]


@pytest.mark.parametrize("dataset, error, message", [
    (pd.DataFrame({"a": [1]}), TypeError, "We can only operate on OVIX Pandas datasets"),
    (None, TypeError, "We can only operate on OVIX Pandas datasets"),
])
def test_only_pandas_datasets_get_validators(dataset, error, message):
    with pytest.raises(error, match=message):
        ex.get_validator(dataset)


def test_without_great_expectations_the_module_loads_and_refuses_validators():
    code = (
        "import sys; sys.modules['great_expectations'] = None\n"
        "from ovix_vantrel.core import expectations as ex\n"
        "assert ex.gx is ex.NO_GE_MODULE\n"
        "try:\n    ex.get_validator(object())\n"
        "except ImportError as error:\n    print(error)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == ("Great Expectations module must be installed to use this functionality: it comes with the "
                           "expectations extra, pip install 'ovix_vantrel[expectations]'")


def test_a_json_suite_runs_as_a_checkpoint_and_its_results_are_flattened():
    validator = ex.get_validator(_dataset())
    ex.add_json_suite_to_validator(validator, [
        {"expect_column_values_to_not_be_null": "age"},
        {"expect_column_values_to_be_between": {"column": "age", "min_value": 0, "max_value": 120},
         "expect_column_pair_values_to_be_equal": {"column_A": "age", "column_B": "y"}},
    ])
    results = {result.name: result for result in ex.get_expectation_results(_run(validator))}
    assert results["expect_column_values_to_not_be_null"][:5] == (False, "expect_column_values_to_not_be_null", "age", 4, 1)
    between = results["expect_column_values_to_be_between"]
    assert (between.success, between.failed, between.threshold) == (False, 1, (0, 120))
    pair = results["expect_column_pair_values_to_be_equal"]
    assert pair.column is None and math.isnan(pair.threshold[0])


@pytest.mark.parametrize("name", ["save_expectation_suite", "__class__", "data_context", "expect_nothing_like_this", 42])
def test_a_suite_names_expectation_methods_only(name):
    validator = ex.get_validator(_dataset())
    with pytest.raises(ValueError, match="Unable to find expectation"):
        ex.add_json_suite_to_validator(validator, [{name: {"filepath": "/tmp/suite.json"}}])
    assert validator.expectation_suite.expectations == []


def test_results_of_a_run_without_validations_are_empty():
    class Run:
        def list_validation_results(self):
            return []

    assert ex.get_expectation_results(Run()) == []


@pytest.mark.parametrize("kwargs, bounds", [
    ({"column": "x", "min_value": 0, "max_value": 120, "mostly": 0.9}, (0, 120)),
    ({"column": "x"}, (math.nan, math.nan)),
    ({"max_value": 5}, (math.nan, 5)),
    ({"min_value": None, "strict_min": True}, (None, math.nan)),
])
def test_get_min_max_threshold(kwargs, bounds):
    lower, upper = ex.get_min_max_threshold(kwargs)
    for got, want in ((lower, bounds[0]), (upper, bounds[1])):
        assert (isinstance(want, float) and math.isnan(want) and math.isnan(got)) or got == want


def _profile(**fields):
    return FeatureDataProfile(feature=fields.pop("feature", "f"), **fields)


@pytest.mark.parametrize("profile, margin, expected", [
    (_profile(feature="age", minimum=18, maximum=90, missing_values_percentage=0.05), 0.1, [
        {"expect_column_values_to_be_between": {"column": "age", "min_value": 18, "max_value": 90, "mostly": 0.9,
                                                "row_condition": None, "result_format": "COMPLETE"}},
        {"expect_column_values_to_not_be_null": {"column": "age", "mostly": 1 - (0.05 + 0.1)}}]),
    (_profile(type=FeatureType.Categorical, distinct_values=20), 0.1, [
        {"expect_column_unique_value_count_to_be_between": {"column": "f", "min_value": 18.0, "max_value": 22.0,
                                                            "row_condition": None, "result_format": "COMPLETE"}},
        {"expect_column_values_to_not_be_null": {"column": "f", "mostly": 0.9}}]),
    (_profile(type=FeatureType.Categorical, distinct_values=10, missing_values_percentage=0.3), 1.5, [
        {"expect_column_unique_value_count_to_be_between": {"column": "f", "min_value": 0, "max_value": 25.0,
                                                            "row_condition": None, "result_format": "COMPLETE"}},
        {"expect_column_values_to_not_be_null": {"column": "f", "mostly": 0.0}}]),  # 0.3 + 1.5 covers every row
    (_profile(type=FeatureType.Date, distinct_values=0, condition="`g` == 'a'"), 0, [
        {"expect_column_unique_value_count_to_be_between": {"column": "f", "min_value": 0, "max_value": 0,
                                                            "row_condition": "`g` == 'a'", "result_format": "COMPLETE"}},
        {"expect_column_values_to_not_be_null": {"column": "f", "mostly": 1, "row_condition": "`g` == 'a'"}}]),
    # A continuous column without values: no range to expect.
    (_profile(feature="empty", minimum=math.nan, maximum=math.nan, missing_values_percentage=1.0), 0.1, [
        {"expect_column_values_to_not_be_null": {"column": "empty", "mostly": 0.0}}]),
])
def test_expectations_from_data_profile(profile, margin, expected):
    result = ex.expectations_from_data_profile(profile, margin=margin)
    assert result == expected
    assert [list(entry[name]) for entry in result for name in entry] == [list(entry[name]) for entry in expected for name in entry]
