"""Abstract base class for snapshot scans."""

from __future__ import annotations

import dataclasses
import inspect
import logging
from abc import ABC, abstractmethod
from contextlib import contextmanager
from typing import Any, Dict, Iterator, Sequence, Tuple

import pandas as pd

from ovix_vantrel.core.config import use_config_section_for_missing_args
from ovix_vantrel.core.db.events import Events, handle_event
from ovix_vantrel.core.db.handlers import mark_scan_failed
from ovix_vantrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from ovix_vantrel.core.snapshots.types import SnapshotScanType

__all__ = ["AbstractSnapshotScan", "DEFAULT_ISSUE_LIMIT", "ScanResultDataframes", "output_to_dataframe", "recorded_scan"]

log = logging.getLogger(__name__)

DEFAULT_ISSUE_LIMIT = 10000

# Segments, issues, aggregate issues.
ScanResultDataframes = Tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]


def _records_table(records: Sequence[Any]) -> pd.DataFrame:
    if not records:
        return pd.DataFrame()
    # Fields are read as they are (no dataclasses.asdict): asdict would deep-copy every
    # segment mask and every set, and the tables must hold the records' own values.
    names = [field.name for field in dataclasses.fields(records[0])]
    rows = [[_table_value(name, getattr(record, name)) for name in names] for record in records]
    return pd.DataFrame.from_records(rows, columns=names)


def _table_value(field_name: str, value: Any) -> Any:
    # A measure is shown by its name, as the library database stores it, not as a function object.
    if field_name == "measure" and callable(value):
        return getattr(value, "__name__", str(value))
    return value


def output_to_dataframe(output: ScanResult) -> ScanResultDataframes:
    return (
        _records_table(output.segments),
        _records_table(output.issues),
        _records_table(output.aggregate_issues),
    )


@contextmanager
def recorded_scan(snapshot: Any, scan_type: SnapshotScanType) -> Iterator[Any]:
    """The scan record of the work inside the block, raised as started; a block that raises
    leaves it failed, never "started"."""
    scan_ref: Dict[str, Any] = {}
    handle_event(Events.SCAN_STARTED, snapshot, scan_ref, scan_type)
    scan_record = scan_ref["scan"]
    try:
        yield scan_record
    except BaseException:
        _mark_failed_quietly(scan_record)
        raise


class AbstractSnapshotScan(ABC):
    """Template of every snapshot scan.

    Scan classes are never instantiated: `scan` is called on the class, raises the
    scan events around the class's `execute` and returns the three result tables.
    A scan names itself by SCAN_NAME and the kind it is stored under by SCAN_TYPE.
    """

    SCAN_NAME: str
    SCAN_TYPE: SnapshotScanType

    @classmethod
    def scan(cls, snapshot: Any, **kwargs: Any) -> ScanResultDataframes:
        # Arguments that are wrong whatever the data are refused before the scan is recorded.
        cls.check_arguments(**cls.effective_arguments(snapshot, kwargs))
        with recorded_scan(snapshot, cls.get_scan_type()) as scan_record:
            result = cls.execute(snapshot=snapshot, **kwargs)
            handle_event(Events.SCAN_EXECUTION_FINISHED, snapshot, scan_record, result, cls.get_scan_name())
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
    @abstractmethod
    def get_description(cls) -> str:
        """A fixed sentence saying what the scan does."""

    @classmethod
    @abstractmethod
    def get_scan_parameters(cls) -> Dict[str, Any]:
        """The scan's parameters with their default values."""


def _mark_failed_quietly(scan_record: Any) -> None:
    # The scan's own error is the one the caller must see; a failure to record it is logged.
    try:
        mark_scan_failed(scan_record)
    except Exception:  # noqa: BLE001
        log.exception("Could not mark the scan record as failed")
