"""Bridge to Great Expectations: validators of pandas datasets, JSON suites and their results.

Great Expectations is optional: this module loads without it, and only building a
validator (or its context) needs it.
"""

from __future__ import annotations

import contextlib
import datetime
import logging
import math
import numbers
import re
import reprlib
import sys
import warnings
import weakref
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Mapping, NamedTuple, Optional, Tuple

import numpy as np
import pandas as pd
from scipy import stats

from ovix_vantrel.core.calculation_handlers import get_calculation_handler
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.datasets.conditions import condition_mask, parse_condition, parse_rule, rule_mask
from ovix_vantrel.core.datasets.dataprofile import (
    FeatureDataProfile,
    FeatureType,
    group_condition_mask,
    is_group_condition,
)
from ovix_vantrel.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin
from ovix_vantrel.core.datasets.time_values import measured_number
from ovix_vantrel.core.suite_patterns import (
    PATTERN_EXPECTATIONS,
    PatternTimeout,
    check_pattern_arguments,
    count_pattern_misses,
)

logger = logging.getLogger(__name__)

NO_GE_MODULE = object()
NO_GE_MESSAGE = (
    "Great Expectations module must be installed to use this functionality: it comes with the expectations "
    "extra, pip install 'ovix_vantrel[expectations]'"
)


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


class _Missing(Exception):
    """Stands for a Great Expectations error class when it is not installed."""


class _GreatExpectations(NamedTuple):
    """What this module takes from Great Expectations, imported on first use: the import takes
    seconds, which a scan that needs no validator must not pay."""

    gx: Any
    EphemeralDataContext: Any = None
    AnonymizedUsageStatisticsConfig: Any = None
    DataContextConfig: Any = None
    InMemoryStoreBackendDefaults: Any = None
    ProgressBarsConfig: Any = None
    ExpectationConfiguration: Any = None
    recursively_convert_to_json_serializable: Any = None
    ExpectationNotFoundError: Any = _Missing
    InvalidExpectationConfigurationError: Any = _Missing
    get_expectation_impl: Any = None


_LOADED: List[_GreatExpectations] = []


def _ge() -> _GreatExpectations:
    if _LOADED:
        return _LOADED[0]
    # Great Expectations' modules warn, as they are imported, of what their own dependencies deprecate:
    # nothing the user can act on, so it stays off the user's console.
    with _main_module_looks_initialised(), warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            import great_expectations as gx
            from great_expectations.data_context import EphemeralDataContext
            from great_expectations.data_context.types.base import (
                AnonymizedUsageStatisticsConfig,
                DataContextConfig,
                InMemoryStoreBackendDefaults,
                ProgressBarsConfig,
            )
            from great_expectations.core.expectation_configuration import ExpectationConfiguration
            from great_expectations.data_asset.util import recursively_convert_to_json_serializable
            from great_expectations.exceptions import ExpectationNotFoundError, InvalidExpectationConfigurationError
            from great_expectations.expectations.registry import get_expectation_impl
        except ImportError:
            loaded = _GreatExpectations(gx=NO_GE_MODULE)
        else:
            loaded = _GreatExpectations(
                gx, EphemeralDataContext, AnonymizedUsageStatisticsConfig, DataContextConfig,
                InMemoryStoreBackendDefaults, ProgressBarsConfig, ExpectationConfiguration,
                recursively_convert_to_json_serializable, ExpectationNotFoundError,
                InvalidExpectationConfigurationError, get_expectation_impl,
            )
    _LOADED.append(loaded)
    return loaded


def __getattr__(name: str) -> Any:
    # ``gx`` (NO_GE_MODULE without Great Expectations) is read as a module attribute by callers.
    if name == "gx":
        return _ge().gx
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


if TYPE_CHECKING:
    from great_expectations.data_context import AbstractDataContext as Context
    from great_expectations.validator.validator import Validator

__all__ = [
    "DATASET_NAME",
    "DATA_ASSET_NAME",
    "EXPECTATION_SUITE_NAME",
    "ExpectationResult",
    "JsonExpectation",
    "SuiteEntry",
    "add_json_suite_to_validator",
    "add_suite_entries",
    "counted_suite_results",
    "expectations_from_data_profile",
    "get_context",
    "get_expectation_results",
    "get_min_max_threshold",
    "get_validator",
    "is_pattern_entry",
    "pattern_entry_result",
    "read_json_suite",
    "refuse_row_conditions",
    "row_condition_mask",
    "validator_of_frame",
]

DATASET_NAME = "OVIX Dataset"
DATA_ASSET_NAME = "dataset"
EXPECTATION_SUITE_NAME = "ovix-expectations"

# Only methods with this prefix may be named by a suite: a suite comes from files and
# configurations, and must not reach any other attribute of the validator.
EXPECTATION_PREFIX = "expect_"

# A suite entry: expectation name to its keyword arguments, or to the value of its "column".
JsonExpectation = Dict[str, Any]

# A row condition never reaches Great Expectations, whose pandas engine hands it to the frame
# library's expression evaluator: the scan selects the rows itself, through the condition grammar.
ROW_CONDITION = "row_condition"
CONDITION_PARSER = "condition_parser"
# Arguments Great Expectations takes that a suite may not give: "batch_id" and "table" pick other
# data, and "auto"/"profiler_config" build a profiler from classes the configuration names.
_BARRED_ARGUMENTS = frozenset({"batch_id", "table", "auto", "profiler_config"})
# Great Expectations evaluates a mapping with this key as an expression or a store look-up.
_EVALUATION_PARAMETER = "$PARAMETER"
# Far deeper than any suite needs, and far within what copying a value recursively survives.
MAX_ARGUMENT_DEPTH = 100
# Values one argument may hold (a value set, a pattern list, ...), nested ones included. Great
# Expectations copies and hashes an argument many times over: a value set of this size already
# takes it half a minute, and one of two million most of an hour.
MAX_ARGUMENT_VALUES = 100_000
# Arguments that name one column: a list or mapping there is a mistake, not a column.
_SINGLE_COLUMN_ARGUMENTS = ("column", "column_A", "column_B")
# Keys by which a JSON schema refers to another schema; the schema validator would fetch a
# reference that leaves the schema (a URL, a file) once per row.
_SCHEMA_REFERENCES = frozenset({"$ref", "$dynamicRef", "$recursiveRef"})


class SuiteEntry(NamedTuple):
    """One expectation of a JSON suite, its row condition taken out of its arguments."""

    position: int
    name: Any  # checked against the validator's expectation methods when the entry is added
    arguments: Dict[str, Any]
    row_condition: Optional[str]

    @property
    def label(self) -> str:
        return f"Suite entry {self.position} ({self.name})"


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
    # Why the expectation could not run (a column the data does not have, ...); None when it ran.
    error: Optional[str] = None
    # The row condition of the rows it ran on (a group of a grouped profile); None for every row.
    segment: Optional[str] = None


def _ephemeral_context() -> "Context":
    ge = _ge()
    config = ge.DataContextConfig(
        store_backend_defaults=ge.InMemoryStoreBackendDefaults(),
        # Nothing about the user's data or runs leaves the machine.
        anonymous_usage_statistics=ge.AnonymizedUsageStatisticsConfig(enabled=False),
        # The library's own runs draw no progress bars on the user's console.
        progress_bars=ge.ProgressBarsConfig(globally=False, profilers=False, metric_calculations=False),
    )
    return ge.EphemeralDataContext(project_config=config)


def get_validator(dataset: Any, context: Optional["Context"] = None) -> "Validator":
    """The Great Expectations validator of a pandas dataset, or of a Spark dataset on Spark's own
    execution engine, with the suite "ovix-expectations".

    While the validator is alive, the same one comes back for the same dataset object.
    """
    if _ge().gx is NO_GE_MODULE:
        raise ImportError(NO_GE_MESSAGE)
    if not (isinstance(dataset, BasePandasDatasetMixin) or _is_spark(dataset)):
        raise TypeError("We can only operate on OVIX Pandas datasets")
    validator = _VALIDATORS_BY_DATASET.get(dataset)
    if validator is not None:
        return validator
    if not context:
        context = _ephemeral_context()
    validator = _new_validator(context, _get_batch_request(dataset, context))
    _VALIDATORS_BY_DATASET[dataset] = validator
    return validator


def validator_of_frame(frame: Any) -> "Validator":
    """A validator of its own (own context) over the rows of a frame, with an empty suite."""
    if _ge().gx is NO_GE_MODULE:
        raise ImportError(NO_GE_MESSAGE)
    context = _ephemeral_context()
    return _new_validator(context, _frame_batch_request(frame, context))


def _new_validator(context: "Context", batch_request: Any) -> "Validator":
    context.add_or_update_expectation_suite(expectation_suite_name=EXPECTATION_SUITE_NAME)
    validator = context.get_validator(
        datasource_name=DATASET_NAME,
        data_asset_name=DATA_ASSET_NAME,
        batch_request=batch_request,
        expectation_suite_name=EXPECTATION_SUITE_NAME,
    )
    # Expectations are only collected here; the suite is evaluated when it runs as a checkpoint.
    validator.interactive_evaluation = False
    return validator


def _get_batch_request(dataset: Any, context: "Context") -> Any:
    """Add the dataset's rows to the context for use with expectations; return a batch request over them."""
    spark_frame = get_calculation_handler("table", type(dataset))
    if spark_frame is not None:
        # Spark's own execution engine: only the expectations' aggregates and failing rows reach
        # the driver, never the frame.
        if DATASET_NAME not in context.datasources:
            context.sources.add_spark(name=DATASET_NAME)
        datasource = context.datasources[DATASET_NAME]
        if DATA_ASSET_NAME not in datasource.get_asset_names():
            datasource.add_dataframe_asset(name=DATA_ASSET_NAME)
        return datasource.get_asset(DATA_ASSET_NAME).build_batch_request(dataframe=spark_frame(dataset))
    return _frame_batch_request(dataset.to_dataframe(), context)


def _is_spark(dataset: Any) -> bool:
    return getattr(dataset, "data_backend", None) is DataBackend.SPARK


def _frame_batch_request(frame: Any, context: "Context") -> Any:
    if DATASET_NAME not in context.datasources:
        context.sources.add_pandas(name=DATASET_NAME)
    datasource = context.datasources[DATASET_NAME]
    if DATA_ASSET_NAME not in datasource.get_asset_names():
        datasource.add_dataframe_asset(dataframe=frame, name=DATA_ASSET_NAME)
    asset = datasource.get_asset(DATA_ASSET_NAME)
    return asset.build_batch_request(dataframe=frame)


def get_context(dataset: Any) -> "Context":
    """Return the associated context for an expectation validator"""
    return get_validator(dataset).data_context


def _expectation_method(validator: Any, name: Any) -> Any:
    method = None
    if isinstance(name, str) and name.startswith(EXPECTATION_PREFIX):
        try:
            method = getattr(validator, name)
        except (AttributeError, _ge().ExpectationNotFoundError):
            method = None
    if not callable(method):
        raise ValueError(
            f'Unable to find expectation "{name}": a suite names only the validator\'s '
            f"{EXPECTATION_PREFIX}* expectation methods"
        )
    return method


def add_json_suite_to_validator(validator: "Validator", json_suite: List[JsonExpectation]) -> None:
    """Add each expectation of a JSON suite to the validator, in order.

    A validator would hand a row condition to the frame library's evaluator, so entries with one
    are refused here; ``scan_expectations`` runs them over the rows their condition selects.

    Example suite::

        [
            {"expect_column_values_to_not_be_null": "age"},
            {"expect_column_values_to_be_between": {"column": "age", "min_value": 0, "max_value": 120}},
        ]
    """
    entries = read_json_suite(json_suite)
    for entry in entries:
        if entry.row_condition is not None:
            raise ValueError(
                f"{entry.label}: a row condition is evaluated only when the suite runs in scan_expectations"
            )
        check_suite_entry(validator, entry)
    add_suite_entries(validator, entries)


def read_json_suite(json_suite: Any) -> List[SuiteEntry]:
    """The entries of a JSON suite, in order; ValueError naming the entry for anything malformed.

    A row condition must be text in the condition grammar (or the rule grammar), or the condition
    text of a grouped data profile's group; its parser setting is dropped, as only the scan reads it.
    """
    if not isinstance(json_suite, (list, tuple)):
        raise ValueError(f"An expectation suite must be a list of mappings, got {type(json_suite).__name__}")
    entries: List[SuiteEntry] = []
    for position, entry in enumerate(json_suite):
        if not isinstance(entry, Mapping):
            raise ValueError(
                f"Suite entry {position}: expected a mapping of expectation names to arguments, "
                f"got {type(entry).__name__}"
            )
        if "expectation_type" in entry:
            # A saved suite's own form: "expectation_type" would be read as an expectation's name.
            name = entry["expectation_type"]
            shown = repr(name) if isinstance(name, str) and len(name) <= 100 else _excerpt(name)
            raise ValueError(f"Suite entry {position}: written as Great Expectations saves a suite (expectation_type "
                             f"and kwargs); an entry maps the expectation's name to its arguments: "
                             f"{{{shown}: {_excerpt(entry.get('kwargs', {}))}}}")
        for name, value in entry.items():
            if isinstance(name, str) and name.startswith(EXPECTATION_PREFIX):
                # The validator takes an expectation in any case (the gallery writes
                # expect_column_pair_values_A_to_be_greater_than_B); its registry, and every check here of
                # the arguments and of the pattern entries' bound on time, know the name in lower case.
                name = name.lower()
            arguments = dict(value) if isinstance(value, Mapping) else {"column": value}
            label = f"Suite entry {position} ({name})"
            for key in arguments:
                if not isinstance(key, str):
                    raise ValueError(f"{label}: argument names are text, got {_excerpt(key)}")
            condition = arguments.pop(ROW_CONDITION, None)
            arguments.pop(CONDITION_PARSER, None)
            if condition is not None and not isinstance(condition, str):
                raise ValueError(f"{label}: the row condition must be text, got {type(condition).__name__}")
            if condition:
                try:
                    _parse_row_condition(condition)
                except ValueError as error:
                    if not is_group_condition(condition):
                        raise ValueError(f"{label}: {error}") from None
            for key, value in arguments.items():
                _check_argument_value(label, key, value)
            entries.append(SuiteEntry(position, name, arguments, condition or None))
    return entries


def _check_argument_value(label: str, key: str, value: Any) -> None:
    """ValueError naming the entry and the argument for a value no expectation can take: one
    nested beyond ``MAX_ARGUMENT_DEPTH`` or holding more than ``MAX_ARGUMENT_VALUES`` values, an
    evaluation parameter, a schema reference that leaves the schema, or a list or mapping where
    one column is named."""
    if key in _SINGLE_COLUMN_ARGUMENTS and isinstance(value, (Mapping, list, tuple, set)):
        raise ValueError(f"{label}: the argument '{key}' names one column, got {type(value).__name__} "
                         f"{_excerpt(value)}")
    # Iterative: a suite nested thousands deep is refused, never a RecursionError.
    pending = [(value, 1)]
    values = 0
    while pending:
        item, depth = pending.pop()
        values += 1
        if values > MAX_ARGUMENT_VALUES + 1:  # the argument itself is no value it holds
            raise ValueError(f"{label}: the argument '{key}' holds more than {MAX_ARGUMENT_VALUES:,} values; one "
                             "argument of a suite entry holds at most that many")
        if not isinstance(item, (Mapping, list, tuple, set, frozenset)):
            continue
        if depth > MAX_ARGUMENT_DEPTH:
            raise ValueError(f"{label}: the argument '{key}' is nested too deeply "
                             f"(more than {MAX_ARGUMENT_DEPTH} levels)")
        if isinstance(item, Mapping):
            if _EVALUATION_PARAMETER in item:
                raise ValueError(f"{label}: evaluation parameters ({_EVALUATION_PARAMETER}) are not accepted")
            for reference in _SCHEMA_REFERENCES.intersection(item) if key == "json_schema" else ():
                target = item[reference]
                if not (isinstance(target, str) and target.startswith("#")):
                    raise ValueError(
                        f"{label}: the schema's {reference} {_excerpt(target)} refers outside the schema; only "
                        "references within it (#/...) are accepted, never a URL or a file")
            pending.extend((child, depth + 1) for child in item.values())
        else:
            pending.extend((child, depth + 1) for child in item)


def _excerpt(value: Any) -> str:
    """A value from a suite as a message shows it: its start only, however long it is."""
    return reprlib.repr(value)


def _accepted_arguments(name: str) -> frozenset:
    try:
        impl = _ge().get_expectation_impl(name)
    except Exception:  # the registry's own errors for a name it does not hold
        return frozenset()
    keys = set(getattr(impl, "default_kwarg_values", {}) or {})
    for attribute in ("domain_keys", "success_keys", "runtime_keys", "args_keys"):
        keys.update(getattr(impl, attribute, ()) or ())
    keys.add("meta")
    return frozenset(keys - _BARRED_ARGUMENTS - {ROW_CONDITION, CONDITION_PARSER})


def check_suite_entry(validator: "Validator", entry: SuiteEntry) -> Any:
    """The validator's method of the entry's expectation; ValueError naming the entry when the
    name is no expectation, an argument is not one of the expectation's, or a value is not one the
    expectation can take."""
    method = _expectation_method(validator, entry.name)
    unknown = sorted(set(entry.arguments) - _accepted_arguments(entry.name))
    if unknown:
        raise ValueError(f"{entry.label}: unknown arguments {', '.join(map(repr, unknown))}")
    for key in _SINGLE_COLUMN_ARGUMENTS:
        value = entry.arguments.get(key)
        if isinstance(value, numbers.Number) and not isinstance(value, bool):
            # Great Expectations matches column names as text: a number fails inside it with no word of the column.
            raise ValueError(f"{entry.label}: the argument '{key}' names a column by a number, got "
                             f"{type(value).__name__} {_excerpt(value)}; Great Expectations reads columns named by "
                             "text only: rename the frame's columns to text (frame.rename(columns=str)) before "
                             "building the dataset")
    _check_mostly(entry)
    _check_strftime_format(entry)
    if entry.name in PATTERN_EXPECTATIONS:
        check_pattern_arguments(entry.label, entry.name, entry.arguments)
    _check_configuration(entry)
    return method


def _check_mostly(entry: SuiteEntry) -> None:
    mostly = entry.arguments.get("mostly")
    if mostly is None:
        return
    if isinstance(mostly, bool) or not isinstance(mostly, numbers.Real) or not 0 <= mostly <= 1:
        raise ValueError(f"{entry.label}: the argument 'mostly' must be a number from 0 to 1 (the share of values "
                         f"that must pass), got {_excerpt(mostly)}")


# A date with every field distinct, to write with a format and read back.
_SAMPLE_DATE = datetime.datetime(2001, 2, 3, 4, 5, 6, 7)


def _check_strftime_format(entry: SuiteEntry) -> None:
    """The format of a date-format expectation must read back what it writes: the values are
    read with it, and the reader builds a pattern from it that a repeated field breaks."""
    if "strftime_format" not in entry.arguments:
        return
    strftime_format = entry.arguments["strftime_format"]
    if not isinstance(strftime_format, str):
        raise ValueError(f"{entry.label}: the argument 'strftime_format' must be a date format as text, "
                         f"got {type(strftime_format).__name__}")
    try:
        datetime.datetime.strptime(_SAMPLE_DATE.strftime(strftime_format), strftime_format)
    except (ValueError, re.error, OverflowError, RecursionError) as error:
        raise ValueError(f"{entry.label}: the argument 'strftime_format' {_excerpt(strftime_format)} cannot be used "
                         f"to read dates: {error}") from None


def _check_configuration(entry: SuiteEntry) -> None:
    """The checks Great Expectations makes as an expectation is added, made before any is added,
    with their failure naming the entry."""
    try:
        # The configuration as a validator builds it from the arguments.
        ge = _ge()
        kwargs = ge.recursively_convert_to_json_serializable(dict(entry.arguments))
        meta = kwargs.pop("meta", None)
        ge.get_expectation_impl(entry.name)(
            configuration=ge.ExpectationConfiguration(expectation_type=entry.name, kwargs=kwargs, meta=meta))
    except (_ge().InvalidExpectationConfigurationError, ValueError, TypeError, re.error) as error:
        raise ValueError(f"{entry.label}: {error}") from None


def add_suite_entries(validator: "Validator", entries: List[SuiteEntry]) -> None:
    """Add checked entries without row conditions to the validator's suite, in order."""
    for entry in entries:
        if entry.row_condition is not None:
            raise ValueError(f"{entry.label}: a row condition cannot be added to a validator")
        check_suite_entry(validator, entry)(**entry.arguments)


def is_pattern_entry(entry: SuiteEntry) -> bool:
    """Whether the entry is a regular-expression expectation, which runs with a bound on its time."""
    return entry.name in PATTERN_EXPECTATIONS


def pattern_entry_result(frame: pd.DataFrame, entry: SuiteEntry) -> ExpectationResult:
    """The result of a regular-expression entry over the rows of ``frame``, as Great Expectations
    counts it: every row is an element, a missing value is not tested, and the entry passes when
    the share of tested values it expects is at least its ``mostly`` (all of them by default).
    Patterns that run out of time make the entry's failure, naming it."""
    column = entry.arguments.get("column")
    threshold = get_min_max_threshold(entry.arguments)

    def could_not_run(reason: str) -> ExpectationResult:
        return ExpectationResult(success=False, name=entry.name, column=column, count=None, failed=None,
                                 threshold=threshold, error=f"{entry.label}: {reason}")

    if column not in frame.columns:
        return could_not_run(f"the column {_excerpt(column)} is not in the data")
    try:
        counts = count_pattern_misses(frame[column], entry.name, entry.arguments, entry.label)
    except PatternTimeout as stopped:
        return could_not_run(f"{stopped} over the values of column {_excerpt(column)} and was stopped")
    mostly = entry.arguments.get("mostly")
    share = 1.0 if mostly is None else float(mostly)
    success = counts.tested == 0 or (counts.tested - counts.unexpected) / counts.tested >= share
    return ExpectationResult(success=success, name=entry.name, column=column, count=len(frame),
                             failed=counts.unexpected, threshold=threshold)


# The expectations a data profile makes (scan_data_changes), with the arguments this module counts
# itself as Great Expectations does: a suite of only these on pandas data runs without a validator,
# whose set-up and checkpoint cost seconds however small the table.
_COUNTED_ARGUMENTS = {
    "expect_column_values_to_be_between": frozenset(
        {"column", "min_value", "max_value", "mostly", "strict_min", "strict_max", "result_format"}),
    "expect_column_unique_value_count_to_be_between": frozenset(
        {"column", "min_value", "max_value", "strict_min", "strict_max", "result_format"}),
    "expect_column_values_to_not_be_null": frozenset({"column", "mostly", "result_format"}),
}


def _is_number(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool) and not _no_value(value)


def _is_counted(frame: pd.DataFrame, entry: SuiteEntry) -> bool:
    accepted = _COUNTED_ARGUMENTS.get(entry.name) if isinstance(entry.name, str) else None
    if accepted is None or not set(entry.arguments) <= accepted:
        return False
    column = entry.arguments.get("column")
    # A column named by a number (a table read without a header row) is counted here too: Great Expectations
    # would fail on its name. A truth value is no name, though True equals a column named 1.
    if isinstance(column, (bool, np.bool_)) or not isinstance(column, (str, numbers.Number)) \
            or column not in frame.columns:
        return False
    bounds = [entry.arguments.get(key) for key in ("min_value", "max_value")]
    if all(_is_number(bound) for bound in bounds) and bounds[0] > bounds[1]:
        return False  # refused, naming the entry, as a validator is given it
    if entry.name == "expect_column_values_to_be_between":
        # Numbers only: dates and texts are compared by Great Expectations' own rules.
        values = frame[column]
        numeric = pd.api.types.is_numeric_dtype(values.dtype) and not pd.api.types.is_bool_dtype(values.dtype)
        return numeric and any(bound is not None for bound in bounds) and all(
            bound is None or _is_number(bound) for bound in bounds)
    return all(bound is None or _is_number(bound) for bound in bounds)


def _within(values: Any, arguments: Mapping[str, Any]) -> Any:
    """Whether each value lies within the entry's bounds (an absent bound does not limit)."""
    inside = np.ones(np.shape(values), dtype=bool)
    lower, upper = arguments.get("min_value"), arguments.get("max_value")
    if lower is not None:
        inside &= (values > lower) if arguments.get("strict_min") else (values >= lower)
    if upper is not None:
        inside &= (values < upper) if arguments.get("strict_max") else (values <= upper)
    return inside


def _counted_result(rows: pd.DataFrame, entry: SuiteEntry) -> ExpectationResult:
    arguments = entry.arguments
    column = arguments["column"]
    values = rows[column]
    present = values.notna()
    mostly = arguments.get("mostly")
    share = 1.0 if mostly is None else float(mostly)
    threshold = get_min_max_threshold(arguments)
    if entry.name == "expect_column_unique_value_count_to_be_between":
        # An aggregate: one test of the whole column, without element counts.
        observed = int(values[present].nunique())
        return ExpectationResult(success=bool(_within(np.asarray(observed), arguments)), name=entry.name,
                                 column=column, count=None, failed=None, threshold=threshold)
    if entry.name == "expect_column_values_to_not_be_null":
        considered, unexpected = len(values), int((~present).sum())
    else:
        tested = values[present].to_numpy(dtype=np.float64)
        considered, unexpected = len(tested), int((~_within(tested, arguments)).sum())
    # No value to consider passes vacuously, as in Great Expectations.
    success = considered == 0 or (considered - unexpected) / considered >= share
    return ExpectationResult(success=bool(success), name=entry.name, column=column, count=len(values),
                             failed=unexpected, threshold=threshold)


def counted_suite_results(frame: pd.DataFrame, entries: List[SuiteEntry]) -> Optional[List[ExpectationResult]]:
    """The results of a suite made only of the expectations a data profile makes, counted over the
    rows each entry's condition selects as Great Expectations counts them; None for any other suite,
    which runs on a validator.

    As on a validator, the entries without a condition run first and then those of each condition in
    turn, and an entry of the same expectation and column as an earlier one of its rows replaces it
    in its place."""
    if not entries or not all(_is_counted(frame, entry) for entry in entries):
        return None
    groups: Dict[Optional[str], Dict[Tuple[Any, Any], SuiteEntry]] = {None: {}}
    for entry in entries:
        _check_mostly(entry)
        groups.setdefault(entry.row_condition, {})[(entry.name, entry.arguments["column"])] = entry
    results = []
    for condition, group in groups.items():
        if condition is None:
            rows = frame
        else:
            try:
                rows = frame[row_condition_mask(frame, condition)]
            except ValueError as error:
                raise ValueError(f"{next(iter(group.values())).label}: {error}") from None
        results.extend(_counted_result(rows, entry)._replace(segment=condition) for entry in group.values())
    return results


def refuse_row_conditions(configurations: Any) -> None:
    """ValueError naming the first expectation of a suite that carries a row condition: a suite
    run as it stands would hand it to the frame library's evaluator."""
    for configuration in configurations:
        if (configuration.kwargs or {}).get(ROW_CONDITION):
            raise ValueError(
                f'Expectation "{configuration.expectation_type}" has a row condition, which only a JSON '
                "suite (json_suite) may carry: its rows are then selected by the condition grammar"
            )


def _parse_row_condition(condition: str) -> bool:
    """True for the condition grammar, False for the rule grammar; ValueError for neither."""
    try:
        parse_condition(condition)
        return True
    except ValueError:
        parse_rule(condition)
        return False


def row_condition_mask(frame: Any, condition: str) -> Any:
    """One boolean per row of ``frame``: whether the row satisfies a suite's row condition."""
    try:
        grammar = _parse_row_condition(condition)
    except ValueError:
        # Expectations made from a grouped data profile name their group by its condition text,
        # which neither grammar reads: its rows are selected by the group's value.
        if not is_group_condition(condition):
            raise
        return group_condition_mask(frame, condition)
    if grammar:
        return condition_mask(frame, condition)
    return rule_mask(frame, condition)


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
                    error=_raised_message(getattr(result, "exception_info", None)),
                )
            )
        return records
    return []


def _raised_message(info: Any) -> Optional[str]:
    """The message of the exception an expectation raised, from its result's exception record (one
    record, or one per metric it needed); None when nothing was raised."""
    if not isinstance(info, Mapping):
        return None
    if "raised_exception" in info:
        return str(info.get("exception_message") or "an error") if info["raised_exception"] else None
    messages = [message for message in map(_raised_message, info.values()) if message]
    return "; ".join(dict.fromkeys(messages)) or None


def get_min_max_threshold(kwargs: Mapping[str, Any]) -> Tuple[Any, Any]:
    """Get min/max values for threshold of expectation if any"""
    lower: Any = math.nan
    upper: Any = math.nan
    for key, value in kwargs.items():
        if key.startswith("min_"):
            lower = _bound_number(value)
        elif key.startswith("max_"):
            upper = _bound_number(value)
    return lower, upper


def _bound_number(value: Any) -> Any:
    """A bound as the number a threshold holds: a date bound (a profile of a date column writes its
    dates as text) as its nanoseconds, as the scans measure dates; NaN for a bound that is neither."""
    if value is None or isinstance(value, (numbers.Number, np.number)):
        return value
    try:
        return measured_number(pd.Timestamp(value))
    except (TypeError, ValueError):
        logger.info("The expectation bound %r is no number or date: the threshold holds no value for it.", value)
        return math.nan


def _no_value(value: Any) -> bool:
    return value is None or (isinstance(value, float) and math.isnan(value))


# How many standard errors of sampling a profiled share may move before a new sample is held to
# differ from the population profiled: three keep the dozens of checks of a grouped profile quiet on
# an unchanged population.
SAMPLING_DEVIATIONS = 3.0


def _share_sampling_error(share: float, rows: int) -> float:
    """The margin of the difference between a share seen in ``rows`` rows and the same share in a
    new sample of as many rows; a share of 0 or 1 is counted as one more row each way would give,
    since a few rows that show no missing value do not show that none can be missing. A profile
    that does not say how many rows it read gets no such margin."""
    if rows <= 0:
        return 0.0
    smoothed = (share * rows + 1) / (rows + 2)
    return SAMPLING_DEVIATIONS * math.sqrt(2 * smoothed * (1 - smoothed) / rows)


def _outside_range_share(rows: int) -> float:
    """The share of a new sample that may fall outside the range of ``rows`` values of the same
    population: a new value lies beyond their smallest or largest with chance 2 / (rows + 1), and
    the new sample's own share varies about that."""
    if rows <= 0:
        return 0.0
    chance = 2 / (rows + 1)
    return chance + SAMPLING_DEVIATIONS * math.sqrt(chance * (1 - chance) / rows)


def _distinct_sampling_errors(record: FeatureDataProfile) -> Tuple[float, float]:
    """How many of its values a new sample of as many rows may lack, and how many unseen ones it
    may show, before it differs from the profiled population beyond sampling. Both counts are
    Poisson: the first with the expected number of values such a sample misses, the second with
    the values seen once (the unseen ones show about as often) and one more, since a sample that
    shows no rare value does not show that the population has none."""
    if record.rows <= 0:
        return 0.0, 0.0
    level = 1 - stats.norm.sf(SAMPLING_DEVIATIONS)
    lost = float(stats.poisson.ppf(level, record.values_a_resample_misses))
    gained = float(stats.poisson.ppf(level, record.values_seen_once + 1))
    return lost, gained


def expectations_from_data_profile(record: FeatureDataProfile, margin: float = 0.1) -> List[JsonExpectation]:
    """Expectations that data should meet to match one feature's profile.

    Each bound allows the margin and, beyond it, the error of sampling a profile of as many rows as
    the record's: the fewer the rows (a small group), the wider the bounds.

    :param record: the profile of one feature (of one group of rows when it has a condition)
    :param margin: the allowable error, from 0.0 (none) to 1.0 (complete)
    """
    expectations: List[JsonExpectation] = []
    if record.type == FeatureType.Continuous:
        # A column without values has no range to hold data to; only its missing share is expected.
        if not (_no_value(record.minimum) and _no_value(record.maximum)):
            present = record.rows - record.missing_values
            expectations.append(
                {
                    "expect_column_values_to_be_between": {
                        "column": record.feature,
                        "min_value": record.minimum,
                        "max_value": record.maximum,
                        "mostly": max(0.0, 1 - margin - _outside_range_share(present)),
                        "row_condition": record.condition,
                        "result_format": "COMPLETE",
                    }
                }
            )
    else:
        distinct = record.distinct_values
        error = abs(distinct * margin)
        lost, gained = _distinct_sampling_errors(record)
        expectations.append(
            {
                "expect_column_unique_value_count_to_be_between": {
                    "column": record.feature,
                    "min_value": max(0, distinct - error - lost),
                    "max_value": max(distinct, distinct + error + gained),
                    "row_condition": record.condition,
                    "result_format": "COMPLETE",
                }
            }
        )
    # The margin widens the missing share as every other bound: the reference's own gaps are allowed, and the margin more.
    missing = min(1.0, record.missing_values_percentage + margin
                  + _share_sampling_error(record.missing_values_percentage, record.rows))
    not_null: Dict[str, Any] = {"column": record.feature, "mostly": 1 - missing}
    if record.condition is not None:
        # A group's share of gaps is expected of that group's rows.
        not_null["row_condition"] = record.condition
    expectations.append({"expect_column_values_to_not_be_null": not_null})
    return expectations
