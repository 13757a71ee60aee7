"""Abstract base class for snapshot scans."""

from __future__ import annotations

import contextvars
import copy
import dataclasses
import inspect
import logging
import threading
from abc import ABC, abstractmethod
from concurrent.futures import Future
from contextlib import contextmanager
from typing import Any, Callable, Collection, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple

import pandas as pd

from ovix_vantrel.core.config import use_config_section_for_missing_args
from ovix_vantrel.core.db.events import Events, handle_event
from ovix_vantrel.core.db.handlers import mark_scan_failed
from ovix_vantrel.core.issues.issues import Issue, IssueAggregate, Segment
from ovix_vantrel.core.snapshots.snapshot_scans._scan_support import (
    ANY_COLUMN,
    dataset_columns,
    dataset_rows,
    refuse_both_ignored,
    refuse_snapshot_without_data,
    refuse_unusable_arguments,
    with_issue_limit,
    with_nearest,
)
from ovix_vantrel.core.snapshots.snapshot_scans._left_out_columns import LeftOut, warn_left_out
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = ["AbstractSnapshotScan", "DEFAULT_ISSUE_LIMIT", "ScanResultDataframes", "output_to_dataframe", "recorded_scan"]

log = logging.getLogger(__name__)

DEFAULT_ISSUE_LIMIT = 10000

# Segments, issues, aggregate issues.
ScanResultDataframes = Tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]


def _records_table(records: Sequence[Any], record_type: type) -> pd.DataFrame:
    """One row per record and one column per field; no records still give the record type's columns,
    so that a scan that finds nothing returns a table its callers can index by column."""
    names = [field.name for field in dataclasses.fields(type(records[0]) if records else record_type)]
    # Fields are read as they are (no dataclasses.asdict): asdict would deep-copy every
    # segment mask and every set, and the tables must hold the records' own values.
    rows = [[_table_value(name, getattr(record, name)) for name in names] for record in records]
    return pd.DataFrame.from_records(rows, columns=names)


def _table_value(field_name: str, value: Any) -> Any:
    # A metric or measure is shown by its name, as the library database stores it, not as a function object.
    if field_name in ("metric", "measure") and callable(value):
        return getattr(value, "__name__", str(value))
    return value


def records_tables(segments: Sequence[Any], issues: Sequence[Any], aggregates: Sequence[Any]) -> ScanResultDataframes:
    """The three result tables: segments, issues and aggregate issues."""
    return (
        _records_table(segments, Segment),
        _records_table(issues, Issue),
        _records_table(aggregates, IssueAggregate),
    )


def output_to_dataframe(output: ScanResult) -> ScanResultDataframes:
    return records_tables(output.segments, output.issues, output.aggregate_issues)


@contextmanager
def recorded_scan(snapshot: Any, scan_type: SnapshotScanType) -> Iterator[Any]:
    """The scan record of the work inside the block, raised as started; a block that raises
    leaves it failed, never "started"."""
    scan_ref: Dict[str, Any] = {}
    handle_event(Events.SCAN_STARTED, snapshot, scan_ref, scan_type)
    scan_record = scan_ref["scan"]
    try:
        yield scan_record
    except BaseException as error:
        _mark_failed_quietly(scan_record, error)
        raise


class _RunApart:
    """A call run on a thread of its own, in a copy of the caller's context, from its construction on."""

    def __init__(self, function: Callable[[], Any]):
        self._outcome: Future = Future()
        self._thread = threading.Thread(target=contextvars.copy_context().run, args=(self._run, function),
                                        name="scan-execute", daemon=True)
        self._thread.start()

    def _run(self, function: Callable[[], Any]) -> None:
        try:
            self._outcome.set_result(function())
        except BaseException as error:  # handed to the caller, who raises it
            self._outcome.set_exception(error)

    def result(self) -> Any:
        return self._outcome.result()

    def join(self) -> None:
        self._thread.join()


class AbstractSnapshotScan(ABC):
    """Template of every snapshot scan.

    Scan classes are never instantiated: `scan` is called on the class, raises the
    scan events around the class's `execute` and returns the three result tables.
    A scan states its name (SCAN_NAME), the kind it is stored under (SCAN_TYPE), what it
    does (DESCRIPTION) and its advertised parameters (PARAMETERS); the class it defines
    them on gets a logger of that name, and an `execute` it defines takes the arguments
    its caller left out from the configuration section of that name.
    """

    SCAN_NAME: str
    SCAN_TYPE: SnapshotScanType
    DESCRIPTION: str
    PARAMETERS: Dict[str, Any]
    # What its ``features`` may name, and whether its association measures read the protected column.
    FEATURES_READ: str = ANY_COLUMN
    MEASURES_PROTECTED: bool = False
    # Whether `execute` reads only the snapshot's data and touches neither the database nor the scan's
    # record: it then runs beside the writing of that record rather than after it.
    EXECUTES_BESIDE_RECORD: bool = False
    log: logging.Logger

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        name = getattr(cls, "SCAN_NAME", None)
        if name is None or not ("SCAN_NAME" in vars(cls) or "execute" in vars(cls)):
            return
        cls.log = logging.getLogger(name)
        execute = inspect.getattr_static(cls, "execute")
        if isinstance(execute, classmethod):
            # An inherited execute reads the section of the scan that runs it, never its parent's.
            own = getattr(execute.__func__, "unconfigured", execute.__func__)
            configured = use_config_section_for_missing_args(name)(own)
            configured.unconfigured = own  # type: ignore[attr-defined]
            cls.execute = classmethod(configured)  # type: ignore[method-assign]

    @classmethod
    def scan(cls, snapshot: Any, **kwargs: Any) -> ScanResultDataframes:
        # Arguments that are wrong whatever the data are refused before the scan is recorded.
        arguments = cls.effective_arguments(snapshot, kwargs)
        # Before anything reads the snapshot's datasets.
        refuse_snapshot_without_data(snapshot)
        cls.check_arguments(**arguments)
        refuse_unusable_arguments(
            {name: value for name, value in arguments.items() if name != "snapshot"},
            tested_names=cls.tested_names(), columns=snapshot_columns(snapshot), rules=cls.argument_rules(),
            snapshot=snapshot, features_read=cls.FEATURES_READ, protected=cls.MEASURES_PROTECTED,
        )
        refuse_untaken_keywords(cls.get_scan_name(), kwargs, cls.execute, cls.taken_keywords(snapshot, arguments))
        left_out = cls.left_out_columns(snapshot, arguments)
        running = _RunApart(lambda: cls.execute(snapshot=snapshot, **kwargs)) if cls.EXECUTES_BESIDE_RECORD else None
        try:
            with recorded_scan(snapshot, cls.get_scan_type()) as scan_record:
                result = cls.execute(snapshot=snapshot, **kwargs) if running is None else running.result()
                if left_out:
                    result = dataclasses.replace(result, left_out=left_out)
                handle_event(Events.SCAN_EXECUTION_FINISHED, snapshot, scan_record, result, cls.get_scan_name())
        except Exception:
            if running is not None:
                # A record that could not be written leaves nothing computing behind the error; an
                # interruption is not held up by the measures' end.
                running.join()
            raise
        warn_left_out(cls.get_scan_name(), result.left_out)
        return output_to_dataframe(result)

    @classmethod
    def effective_arguments(cls, snapshot: Any, kwargs: Dict[str, Any]) -> Dict[str, Any]:
        """Every parameter of `execute` as `execute` will see it: passed, else from the
        scan's configuration section, else its default."""
        signature = inspect.signature(cls.execute)

        def arguments(**argv: Any) -> Dict[str, Any]:
            bound = signature.bind_partial(**argv)
            bound.apply_defaults()
            effective: Dict[str, Any] = {}
            for name, value in bound.arguments.items():
                if signature.parameters[name].kind is inspect.Parameter.VAR_KEYWORD:
                    effective.update(value)
                else:
                    effective[name] = value
            return effective

        arguments.__signature__ = signature  # type: ignore[attr-defined]
        return use_config_section_for_missing_args(cls.get_scan_name())(arguments)(snapshot=snapshot, **kwargs)

    @classmethod
    def check_arguments(cls, **arguments: Any) -> None:
        """Refuse arguments that no data could make right. Receives the effective arguments
        of `execute` by keyword; the template accepts everything."""

    @classmethod
    def left_out_columns(cls, snapshot: Any, arguments: Dict[str, Any]) -> LeftOut:
        """The columns a scan that compares the snapshot's two datasets leaves out, each with why
        ("feature", "reason"); the template compares nothing."""
        return []

    @classmethod
    def tested_names(cls) -> Optional[List[str]]:
        """The metric or measure names the scan tests, which its ``thresholds`` may name (None: it takes none)."""
        return None

    @classmethod
    def argument_rules(cls) -> Optional[Mapping[str, Any]]:
        """The rule of each argument whose name means something else in this scan than in the others."""
        return None

    @classmethod
    def taken_keywords(cls, snapshot: Any, arguments: Dict[str, Any]) -> Optional[Collection[str]]:
        """The keywords beyond `execute`'s own parameters that something in the scan takes (None: any).
        The template leaves them to `execute`: an operation that runs it declares every keyword it takes."""
        return None

    @classmethod
    @abstractmethod
    def execute(cls, *, snapshot: Any, **kwargs: Any) -> ScanResult:
        """Run the scan on the snapshot."""

    @classmethod
    def get_scan_type(cls) -> SnapshotScanType:
        """The kind under which the scan is stored."""
        return cls.SCAN_TYPE

    @classmethod
    def get_scan_name(cls) -> str:
        """The scan's name: its SCAN_NAME."""
        return cls.SCAN_NAME

    @classmethod
    def get_description(cls) -> str:
        """A fixed sentence saying what the scan does."""
        return cls.DESCRIPTION

    @classmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        """The scan's parameters with their default values."""
        return copy.deepcopy(cls.PARAMETERS)


def snapshot_columns(snapshot: Any, protected: bool = False) -> Optional[List[Any]]:
    """The columns a scan's column arguments may name: those of both the snapshot's datasets (with
    ``protected``, their protected column too)."""
    if snapshot is None or snapshot.dataset is None:
        return None
    return dataset_columns(snapshot.dataset, snapshot.comparison_dataset, protected=protected)


def refuse_untaken_keywords(
    operation: str, given: Mapping[str, Any], execute: Any, taken: Optional[Collection[str]]
) -> None:
    """Keywords beyond `execute`'s parameters that nothing downstream takes are refused by name, with the
    nearest parameter name when one is close: a misspelt keyword would otherwise change nothing silently."""
    parameters = inspect.signature(execute).parameters
    named = [name for name, parameter in parameters.items() if parameter.kind is not inspect.Parameter.VAR_KEYWORD]
    if taken is None:
        return
    untaken = [name for name in given if name not in named and name not in taken]
    if untaken:
        # The snapshot is the scan's own argument, never the keyword a caller meant.
        known = [name for name in [*named, *taken] if name != "snapshot"]
        raise TypeError(f"{operation}() got keyword arguments that nothing in the scan takes: "
                        f"{', '.join(with_nearest(name, known) for name in untaken)}")


def _mark_failed_quietly(scan_record: Any, error: BaseException) -> None:
    # The scan's own error is the one the caller must see; a failure to record it is logged.
    try:
        mark_scan_failed(scan_record, error)
    except Exception:  # noqa: BLE001
        log.exception("Could not mark the scan record as failed")


class ThresholdScan(AbstractSnapshotScan):
    """A scan that tests the values of chosen registry members (metrics, measures) against their
    intervals: choose the members and compute their values, test them, keep the first issues.
    A member states how it chooses and computes (`calculate`) and what it refuses before the
    scan starts (`check_data`)."""

    @classmethod
    def run(
        cls,
        snapshot: Any,
        names: Optional[Sequence[str]],
        thresholds: Optional[Mapping[str, Tuple[float, float]]],
        ignore_thresholds: Tuple[Any, Any],
        issue_storage_limit: int,
        **arguments: Any,
    ) -> ScanResult:
        cls.log.info("Starting scan execution.")
        chosen, calculated = cls.calculate(snapshot, names, **arguments)
        result = cls.test_calculated(snapshot, chosen, calculated, thresholds, ignore_thresholds)
        cls.log.info("Completed scan execution.")
        return with_issue_limit(result, issue_storage_limit)

    @classmethod
    def calculate(cls, snapshot: Any, names: Optional[Sequence[str]], **arguments: Any) -> Tuple[List[Any], Any]:
        """(the chosen members, their computed values as the scan's `test_metrics` takes them)."""
        raise NotImplementedError

    @classmethod
    def test_calculated(
        cls, snapshot: Any, chosen: List[Any], calculated: Any, thresholds: Any, ignore_thresholds: Tuple[Any, Any]
    ) -> ScanResult:
        return cls.test_metrics(chosen, calculated, thresholds, ignore_thresholds, dataset_rows(snapshot.dataset))

    @classmethod
    def default_ignored_sides(cls) -> Tuple[Any, Any]:
        """(ignore_lower_threshold, ignore_upper_threshold) as `execute` defaults them, and so advertises them."""
        parameters = inspect.signature(cls.execute).parameters
        return parameters["ignore_lower_threshold"].default, parameters["ignore_upper_threshold"].default

    @classmethod
    def check_arguments(
        cls, *, snapshot: Any, ignore_lower_threshold: Any, ignore_upper_threshold: Any, **arguments: Any
    ) -> None:
        refuse_both_ignored(ignore_lower_threshold, ignore_upper_threshold)
        cls.check_data(snapshot, arguments)

    @classmethod
    def check_data(cls, snapshot: Any, arguments: Dict[str, Any]) -> None:
        """Refuse a snapshot the scan cannot compute on, before the scan starts."""
