"""Bridge to Great Expectations: validators of pandas datasets, JSON suites and their results.

Great Expectations is optional: this module loads without it, and only building a
validator (or its context) needs it.
"""

from __future__ import annotations

import contextlib
import math
import sys
import weakref
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Mapping, NamedTuple, Optional, Tuple

from ovix_vantrel.core.datasets.dataprofile import FeatureDataProfile, FeatureType
from ovix_vantrel.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin

NO_GE_MODULE = object()


@contextlib.contextmanager
def _main_module_looks_initialised() -> Iterator[None]:
    """Great Expectations probes PySpark's Spark Connect, whose package ends the interpreter
    (it takes the process for a doctest run) when the main module has neither spec nor file,
    as under ``python -c`` or in a test worker, and its optional dependencies are missing.
    With a file name the probe fails with an ImportError, which Great Expectations expects."""
    main = sys.modules.get("__main__")
    lent = main is not None and getattr(main, "__spec__", None) is None and not hasattr(main, "__file__")
    if lent:
        main.__file__ = "<main>"
    try:
        yield
    finally:
        if lent:
            del main.__file__


with _main_module_looks_initialised():
    try:
        import great_expectations as gx
        from great_expectations.data_context import EphemeralDataContext
        from great_expectations.data_context.types.base import (
            AnonymizedUsageStatisticsConfig,
            DataContextConfig,
            InMemoryStoreBackendDefaults,
        )
        from great_expectations.exceptions import ExpectationNotFoundError
    except ImportError:
        gx = NO_GE_MODULE

        class ExpectationNotFoundError(Exception):  # type: ignore[no-redef]
            """Stands for Great Expectations' error when it is not installed."""

if TYPE_CHECKING:
    from great_expectations.data_context import AbstractDataContext as Context
    from great_expectations.validator.validator import Validator

__all__ = [
    "DATASET_NAME",
    "DATA_ASSET_NAME",
    "EXPECTATION_SUITE_NAME",
    "ExpectationResult",
    "JsonExpectation",
    "add_json_suite_to_validator",
    "expectations_from_data_profile",
    "get_context",
    "get_expectation_results",
    "get_min_max_threshold",
    "get_validator",
]

DATASET_NAME = "OVIX Dataset"
DATA_ASSET_NAME = "dataset"
EXPECTATION_SUITE_NAME = "ovix-expectations"

# Only methods with this prefix may be named by a suite: a suite comes from files and
# configurations, and must not reach any other attribute of the validator.
EXPECTATION_PREFIX = "expect_"

# A suite entry: expectation name to its keyword arguments, or to the value of its "column".
JsonExpectation = Dict[str, Any]

# Keyed by the dataset object; the validator is held weakly and the entry goes with it.
_VALIDATORS_BY_DATASET: "weakref.WeakValueDictionary[Any, Validator]" = weakref.WeakValueDictionary()


class ExpectationResult(NamedTuple):
    """Normalised expectation result"""

    success: bool
    name: str
    column: Optional[str]
    count: Optional[int]
    failed: Optional[int]
    threshold: Tuple[float, float]


def _ephemeral_context() -> "Context":
    config = DataContextConfig(
        store_backend_defaults=InMemoryStoreBackendDefaults(),
        # Nothing about the user's data or runs leaves the machine.
        anonymous_usage_statistics=AnonymizedUsageStatisticsConfig(enabled=False),
    )
    return EphemeralDataContext(project_config=config)


def get_validator(dataset: Any, context: Optional["Context"] = None) -> "Validator":
    """The Great Expectations validator of a pandas dataset, with the suite "ovix-expectations".

    While the validator is alive, the same one comes back for the same dataset object.
    """
    if gx is NO_GE_MODULE:
        raise ImportError("Great Expectations module must be installed to use this functionality")
    if not isinstance(dataset, BasePandasDatasetMixin):
        raise TypeError("We can only operate on OVIX Pandas datasets")
    validator = _VALIDATORS_BY_DATASET.get(dataset)
    if validator is not None:
        return validator
    if not context:
        context = _ephemeral_context()
    batch_request = _get_batch_request(dataset, context)
    context.add_or_update_expectation_suite(expectation_suite_name=EXPECTATION_SUITE_NAME)
    validator = context.get_validator(
        datasource_name=DATASET_NAME,
        data_asset_name=DATA_ASSET_NAME,
        batch_request=batch_request,
        expectation_suite_name=EXPECTATION_SUITE_NAME,
    )
    # Expectations are only collected here; the suite is evaluated when it runs as a checkpoint.
    validator.interactive_evaluation = False
    _VALIDATORS_BY_DATASET[dataset] = validator
    return validator


def _get_batch_request(dataset: Any, context: "Context") -> Any:
    """Add the dataset's rows to the context for use with expectations; return a batch request over them."""
    if DATASET_NAME not in context.datasources:
        context.sources.add_pandas(name=DATASET_NAME)
    datasource = context.datasources[DATASET_NAME]
    if DATA_ASSET_NAME not in datasource.get_asset_names():
        datasource.add_dataframe_asset(dataframe=dataset.to_dataframe(), name=DATA_ASSET_NAME)
    asset = datasource.get_asset(DATA_ASSET_NAME)
    return asset.build_batch_request(dataframe=dataset.to_dataframe())


def get_context(dataset: Any) -> "Context":
    """Return the associated context for an expectation validator"""
    return get_validator(dataset).data_context


def _expectation_method(validator: Any, name: Any) -> Any:
    method = None
    if isinstance(name, str) and name.startswith(EXPECTATION_PREFIX):
        try:
            method = getattr(validator, name)
        except (AttributeError, ExpectationNotFoundError):
            method = None
    if not callable(method):
        raise ValueError(
            f'Unable to find expectation "{name}": a suite names only the validator\'s '
            f"{EXPECTATION_PREFIX}* expectation methods"
        )
    return method


def add_json_suite_to_validator(validator: "Validator", json_suite: List[JsonExpectation]) -> None:
    """Add each expectation of a JSON suite to the validator, in order.

    Example suite::

        [
            {"expect_column_values_to_not_be_null": "age"},
            {"expect_column_values_to_be_between": {"column": "age", "min_value": 0, "max_value": 120}},
        ]
    """
    for entry in json_suite:
        for name, value in entry.items():
            arguments = value if isinstance(value, dict) else {"column": value}
            _expectation_method(validator, name)(**arguments)


def get_expectation_results(run_results: Any) -> List[ExpectationResult]:
    """The expectation results of a checkpoint run's first validation, as flat records."""
    for validation_result in run_results.list_validation_results():
        records = []
        for result in validation_result.results:
            config = result.expectation_config
            kwargs = config.kwargs
            if "column" in kwargs:
                column = kwargs["column"]
            elif "column_list" in kwargs:
                column = ", ".join(kwargs["column_list"])
            else:
                column = None
            details = result.result
            records.append(
                ExpectationResult(
                    success=result.success,
                    name=config.expectation_type,
                    column=column,
                    count=details.get("element_count"),
                    failed=details.get("unexpected_count"),
                    threshold=get_min_max_threshold(kwargs),
                )
            )
        return records
    return []


def get_min_max_threshold(kwargs: Mapping[str, Any]) -> Tuple[Any, Any]:
    """Get min/max values for threshold of expectation if any"""
    lower: Any = math.nan
    upper: Any = math.nan
    for key, value in kwargs.items():
        if key.startswith("min_"):
            lower = value
        elif key.startswith("max_"):
            upper = value
    return lower, upper


def expectations_from_data_profile(record: FeatureDataProfile, margin: float = 0.1) -> List[JsonExpectation]:
    """Expectations that data should meet to match one feature's profile.

    :param record: the profile of one feature (of one group of rows when it has a condition)
    :param margin: the allowable error, from 0.0 (none) to 1.0 (complete)
    """
    expectations: List[JsonExpectation] = []
    if record.type == FeatureType.Continuous:
        expectations.append(
            {
                "expect_column_values_to_be_between": {
                    "column": record.feature,
                    "min_value": record.minimum,
                    "max_value": record.maximum,
                    "mostly": 1 - margin,
                    "row_condition": record.condition,
                    "result_format": "COMPLETE",
                }
            }
        )
    else:
        distinct = record.distinct_values
        error = abs(distinct * margin)
        expectations.append(
            {
                "expect_column_unique_value_count_to_be_between": {
                    "column": record.feature,
                    "min_value": max(0, distinct - error),
                    "max_value": max(distinct, distinct + error),
                    "row_condition": record.condition,
                    "result_format": "COMPLETE",
                }
            }
        )
    missing = record.missing_values_percentage if record.missing_values_percentage else margin
    expectations.append({"expect_column_values_to_not_be_null": {"column": record.feature, "mostly": 1 - missing}})
    return expectations
