"""Database handlers: turn the library's domain events into records."""

from __future__ import annotations

import contextlib
import copy
import importlib
import logging
import math
import numbers
from collections.abc import Mapping
from contextvars import ContextVar
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Any, Iterator, Optional

import numpy as np

from ovix_vantrel.core.db.database_faults import refuse_if_damaged
from ovix_vantrel.core.db.events import Events, handle_event, register_handler
from ovix_vantrel.core.db.processes import current_process, process_has_ended

# The handlers are registered when the event bus is imported, but SQLAlchemy and the mapped records
# load with the first event that writes or reads one: each handler imports what it uses.
if TYPE_CHECKING:
    from sqlalchemy.orm import Session

    from ovix_vantrel.core.db.models import Base
    from ovix_vantrel.core.db.models import Project as ProjectRecord
    from ovix_vantrel.core.db.models.scan import Issue, IssueAggregate, Metric, Scan, Segment

__all__ = ["register_db_handlers"]

log = logging.getLogger(__name__)

# The records' names this module offered when it imported them at its top, each read from the records'
# package when first asked for.
_RECORD_NAMES = {
    **{name: name for name in ("Base", "Contributor", "Data", "DataConfig", "Model", "Scan", "ScanType", "Snapshot",
                               "User", "get_session", "Issue", "IssueAggregate", "Metric", "ScanConfig", "ScanStatus",
                               "Segment")},
    "ProjectRecord": "Project",
}


def __getattr__(name: str) -> Any:
    if name not in _RECORD_NAMES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(importlib.import_module("ovix_vantrel.core.db.models"), _RECORD_NAMES[name])

_METRIC_TYPES = ("computed", "diff", "protected")


# The domain modules below import this package to raise their events, so they
# are looked up when a handler runs, never when this module is imported.
def _config_module() -> Any:
    return importlib.import_module("ovix_vantrel.core.config")


def _charting_module() -> Any:
    return importlib.import_module("ovix_vantrel.core.charting")


def _find_segment_parent(asegment: Any, segment_list: list[Any]) -> Any:
    return importlib.import_module("ovix_vantrel.core.issues").find_segment_parent(asegment, segment_list)


def _utc_now() -> datetime:
    return datetime.now(timezone.utc)


# While the handlers of one event share one commit (`one_commit`): the sessions their writes are pending in.
_ONE_COMMIT: ContextVar[Optional[list[Session]]] = ContextVar("one_commit", default=None)


@contextlib.contextmanager
def one_commit() -> Iterator[None]:
    """Inside, the writes of the handlers this thread runs are committed together, once, when the
    block ends: a commit waits for the disk each time, and the handlers of one event write a few records
    each. Each handler's writes are a savepoint of the one transaction, so a failure leaves the database
    as committing each on its own would: what was written before it is committed, its own writes are
    not, and its error is raised."""
    if _ONE_COMMIT.get() is not None:
        yield
        return
    sessions: list[Session] = []
    token = _ONE_COMMIT.set(sessions)
    try:
        yield
    except BaseException:
        _ONE_COMMIT.reset(token)
        try:
            _commit_each(sessions)
        except Exception:
            # The error that stopped the handlers is the one to raise.
            log.exception("The writes made before a failed handler could not be committed")
        raise
    _ONE_COMMIT.reset(token)
    _commit_each(sessions)


@contextlib.contextmanager
def snapshot_creation(snapshot: Any) -> Iterator[None]:
    """Around the handlers of a snapshot's creation: their writes share one commit, and the datasets'
    summaries that `record_distributions` stores are measured from the start, beside the records the
    handlers before it write."""
    from ovix_vantrel.core.charting import summaries_side_by_side

    with one_commit(), summaries_side_by_side([snapshot.dataset, snapshot.comparison_dataset]):
        yield


def _commit_each(sessions: list[Session]) -> None:
    for session in sessions:
        try:
            session.commit()
        except BaseException:
            session.rollback()
            raise


def _shared_commit(session: Session) -> bool:
    """Whether the writes of ``session`` wait for the one commit of `one_commit` (and are then its)."""
    sessions = _ONE_COMMIT.get()
    if sessions is None:
        return False
    if not any(known is session for known in sessions):
        sessions.append(session)
    return True


def _file_fault(error: BaseException) -> Optional[BaseException]:
    """The fault of the database file (a full or failing disk, a file that cannot be written, a damaged
    one) that `error` was raised while handling, if any: the one to tell."""
    from ovix_vantrel.core.db.database_faults import DamagedDatabaseError, DatabaseDiskError, ReadOnlyDatabaseError

    seen: set[int] = set()
    current: Optional[BaseException] = error
    while current is not None and id(current) not in seen:
        if isinstance(current, (DatabaseDiskError, ReadOnlyDatabaseError, DamagedDatabaseError)):
            return current
        seen.add(id(current))
        current = current.__cause__ or current.__context__
    return None


@contextlib.contextmanager
def _savepoint(session: Session) -> Iterator[None]:
    """The writes made inside, in a savepoint of the session's transaction: released when they succeed,
    rolled back when they fail. SQLite ends the whole transaction itself on some failures (a full disk, a
    failing one), the savepoint with it, and rolling back to it then fails: the transaction is rolled back
    whole, and the fault of the file, not the savepoint it took along, is the error raised."""
    nested = session.begin_nested()
    try:
        yield
    except BaseException as error:
        fault = _file_fault(error)
        try:
            # A savepoint a failed flush left inactive is rolled back too, or the writes before it go.
            nested.rollback()
        except Exception as lost:
            fault = fault or _file_fault(lost)
            session.rollback()
        else:
            if fault is not None and fault is not error:
                session.rollback()
        if fault is not None and fault is not error:
            raise fault
        raise
    nested.commit()


@contextlib.contextmanager
def written(session: Session) -> Iterator[None]:
    """The writes made inside, committed when it ends, or a savepoint released when the handlers of
    an event share one commit; rolled back (only they, in the shared transaction) when they fail."""
    if _shared_commit(session):
        with _savepoint(session):
            yield
            session.flush()
        return
    try:
        yield
        session.commit()
    except BaseException:
        session.rollback()
        raise


@contextlib.contextmanager
def _transaction() -> Iterator[Session]:
    """The thread's session, rolled back when the work inside fails.

    The session is shared by every handler of the thread: a failed flush left
    pending would make every later handler of the thread fail too.
    """
    from sqlalchemy.orm import scoped_session

    from ovix_vantrel.core.db.models import get_session

    session = get_session()
    if _shared_commit(session):
        # Only the writes made inside are undone; those of the handlers before stay for the one commit.
        with _savepoint(session):
            yield session
        return
    try:
        yield session
    except BaseException:
        session.rollback()
        raise
    # Transactions begin IMMEDIATE, holding the database's write lock: work that only
    # read must not leave it held, or writers in other processes wait on an idle session.
    current = session() if isinstance(session, scoped_session) else session
    if current.in_transaction() and not (current.new or current.dirty or current.deleted):
        current.commit()


def _commit(session: Session) -> None:
    """Commit the work of a `_transaction`; where handlers share one commit, send it to the database
    for it."""
    if _ONE_COMMIT.get() is not None:
        session.flush()
    else:
        session.commit()


# ---------------------------------------------------------------- look-ups


def get_or_create(session: Session, record_type: type[Base], **kwargs: Any) -> Base:
    """Get an existing record or create a new one with the given kwargs"""
    record = session.query(record_type).filter_by(**kwargs).one_or_none()
    if record is not None:
        return record
    return record_type(**kwargs)


def get_record(session: Session, record_type: type[Base], **kwargs: Any) -> Optional[Base]:
    return session.query(record_type).filter_by(**kwargs).one_or_none()


# ---------------------------------------------------------------- projects, datasets, rights


def store_created_project(project: Any) -> None:
    from ovix_vantrel.core.db.models import Project as ProjectRecord

    with _transaction() as session:
        record = ProjectRecord.to_db(session, project)
        session.add(record)
        session.commit()
        project.id = record.id
    handle_event(Events.DB_RECORD_CREATED, record)


def _stored_project(session: Session, project_id: Any) -> ProjectRecord:
    from ovix_vantrel.core.db.models import Project as ProjectRecord

    record = session.get(ProjectRecord, project_id) if project_id else None
    if record is None:
        refuse_if_damaged(session)
        raise LookupError(f"No project with id {project_id!r} is stored in the library database")
    return record


def store_updated_project(project: Any) -> None:
    with _transaction() as session:
        record = _stored_project(session, project.id)
        record.name = project.name
        record.selection_criteria = project._selection_criteria
        session.commit()
    handle_event(Events.DB_RECORD_CREATED, record)


def store_updated_kpis(project: Any, kpis: Any) -> None:
    with _transaction() as session:
        record = _stored_project(session, project.id)
        record.kpis = kpis
        session.commit()
    handle_event(Events.DB_RECORD_CREATED, record)


def assign_final_pipeline(pipeline: Any) -> None:
    with _transaction() as session:
        record = _stored_project(session, pipeline.project_id)
        record.final_pipeline_id = pipeline.id
        session.commit()
    handle_event(Events.DB_RECORD_CREATED, record)


def _dataset_identity(adataset: Any) -> dict[str, Any]:
    name = adataset.id if adataset.name == "" else adataset.name
    return {"name": name, "hash": adataset.overall_checksum}


def store_created_dataset(adataset: Any) -> None:
    from ovix_vantrel.core.db.models import Data, DataConfig

    config_module = _config_module()
    config = config_module.get_function_config()
    if config is None:
        config = config_module.get_config()
    # The label is added to the stored copy only: the loaded configuration
    # belongs to the caller and must not change behind its back.
    config = copy.deepcopy(config)
    if isinstance(config, Mapping):
        section = config.get("dataset")
        if isinstance(section, dict) and section.get("label") is None:
            section["label"] = adataset.target_name
    with _transaction() as session:
        record = get_or_create(session, Data, **_dataset_identity(adataset))
        record.config = DataConfig(config_details=config)
        session.add(record)
        session.commit()
    handle_event(Events.DB_RECORD_CREATED, record)


def validate_permissions_to_run_pipeline(project: Any) -> None:
    from sqlalchemy import select

    from ovix_vantrel.core.db.models import Contributor, User
    from ovix_vantrel.core.db.models import Project as ProjectRecord

    with _transaction() as session:
        user = User.get_current_user(session)
        if not project.id:
            return
        project.run_validated = False
        record = session.scalars(select(ProjectRecord).where(ProjectRecord.id == project.id)).first()
        if record is None:
            refuse_if_damaged(session)
            raise LookupError(f"No project with id {project.id!r} is stored in the library database")
        is_owner = record.owner_id == user.id
        write_access = (
            session.query(Contributor)
            .filter(
                Contributor.project_id == record.id,
                Contributor.user_id == user.id,
                Contributor.read_only.is_(False),
            )
            .count()
        )
        project.run_validated = is_owner or write_access


def ensure_project_writable(project: Any) -> None:
    """Refuse a pipeline or scan that would write into a project the user may only read."""
    if project is None or not getattr(project, "id", None):
        return
    handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, project)
    if not project.run_validated:
        raise PermissionError(
            f"The current user may not run pipelines or scans on project {project.name!r}: "
            "they neither own it nor contribute to it with write access"
        )


# ---------------------------------------------------------------- snapshots


def store_created_snapshot(snapshot: Any) -> None:
    from ovix_vantrel.core.db.models import Data, Model, Snapshot

    if snapshot.dataset is None:
        raise ValueError(f"Snapshot {snapshot.name!r} has no base dataset, so it cannot be stored")
    with _transaction() as session:
        data = get_or_create(session, Data, **_dataset_identity(snapshot.dataset))
        # Added first so that a comparison dataset with the same name and
        # checksum finds this record instead of making a second one.
        session.add(data)
        comparison_data = None
        if snapshot.comparison_dataset is not None:
            comparison_data = get_or_create(
                session, Data, **_dataset_identity(snapshot.comparison_dataset)
            )
        # Recommender snapshots have no model, stage or significant features.
        user_model = getattr(snapshot, "model", None)
        model = None
        if user_model is not None:
            model = get_or_create(session, Model, architecture=user_model.NAME, label=user_model.model_label)
        record = Snapshot(
            name=snapshot.name,
            pipeline_id=snapshot.pipeline_id,
            run_id=snapshot.run_id,
            data=data,
            comparison_data=comparison_data,
            model=model,
            project_id=snapshot.project.id,
            stage=getattr(snapshot, "stage", None),
            status=snapshot.status,
            significant_features=",".join(getattr(snapshot, "significant_features", None) or []),
        )
        session.add(record)
        _commit(session)
        snapshot.id = record.id
    handle_event(Events.DB_RECORD_CREATED, record)


def remove_stored_snapshot(snapshot_id: str) -> None:
    """Delete the record of a snapshot whose creation failed after it was stored, with the
    dataset and model records that only it refers to.

    Its scans cannot exist yet: a snapshot is scanned only once its creation returned. A dataset
    record with a configuration was stored when the dataset was built, not with the snapshot,
    and stays.
    """
    from sqlalchemy import or_

    from ovix_vantrel.core.db.models import Snapshot

    with _transaction() as session:
        record = session.get(Snapshot, snapshot_id)
        if record is None:
            return
        datasets = {data.id: data for data in (record.data, record.comparison_data) if data is not None}
        model = record.model
        session.delete(record)
        session.flush()
        for data_id, data in datasets.items():
            if data.config is None and not _referred_to(session, or_(Snapshot.data_id == data_id,
                                                                     Snapshot.comparison_data_id == data_id)):
                session.delete(data)
        if model is not None and not _referred_to(session, Snapshot.model_id == model.id):
            session.delete(model)
        session.commit()


def _referred_to(session: Session, by_snapshot: Any) -> bool:
    from sqlalchemy import select

    from ovix_vantrel.core.db.models import Snapshot

    return session.scalars(select(Snapshot.id).where(by_snapshot).limit(1)).first() is not None


def _chart_both_datasets(snapshot: Any, chart_name: str, no_dataset_warning: str,
                         comparison_note: Optional[str] = None) -> None:
    """Chart the base dataset and, when there is one, the comparison dataset; the charting
    module is loaded only when there is a dataset to chart."""
    if snapshot.dataset is None:
        log.warning(no_dataset_warning)
        return
    chart = getattr(_charting_module(), chart_name)
    chart(snapshot.dataset)
    if snapshot.comparison_dataset is not None:
        if comparison_note is not None:
            log.info(comparison_note)
        chart(snapshot.comparison_dataset)


def record_distributions(snapshot: Any) -> None:
    from ovix_vantrel.core.charting import summaries_side_by_side

    with summaries_side_by_side([snapshot.dataset, snapshot.comparison_dataset]):
        _chart_both_datasets(snapshot, "generate_summary_histograms", "Dataset has no snapshot")


def record_dataprofile(snapshot: Any) -> None:
    if snapshot.generate_data_profiles:
        _chart_both_datasets(snapshot, "generate_data_profile", "Snapshot has no base dataset",
                             "Generating profile for comparison dataset")


# ---------------------------------------------------------------- result record builders


def get_metric_from_pipeline(pipeline: Any, metric_type: str) -> list:
    """Get Metrics from a pipeline"""
    if pipeline is None:
        return []
    metrics = pipeline.store.get(f"{metric_type}_metrics", {})
    if pipeline.name in metrics:
        return metrics[pipeline.name]
    return []


def create_segment_record(asegment: Any) -> Segment:
    """Create an segment record from a given segment"""
    from ovix_vantrel.core.db.models import Segment

    return Segment(
        name=str(asegment.name),
        business_rule=str(asegment.business_rule),
        volume=asegment.volume,
        volume_percent_total=asegment.volume_percent_total,
        metric_tag=":" + ":".join(asegment.tags) + ":",
    )


def metric_name(issue_metric: Any) -> str:
    """Normalise metric into a string name"""
    if not issue_metric:
        return ""
    if isinstance(issue_metric, str):
        return issue_metric
    return issue_metric.__name__


def create_issue_record(segments: list[Segment] | Mapping[str, Segment], aissue: Any) -> Issue:
    """Create an issue record from a given issue, linked to the first of the segments named as its
    segment; a scan of many issues passes the segments by name (`_first_by_name`) instead of a list."""
    from ovix_vantrel.core.db.models import Issue

    by_name = segments if isinstance(segments, Mapping) else _first_by_name(segments)
    segment = by_name.get(str(aissue.segment))
    return Issue(
        issue=str(aissue.name),
        # A column may be named 0: only an issue of no feature stores none.
        feature="" if aissue.feature is None else aissue.feature,
        metric=metric_name(aissue.metric),
        metric_value=aissue.metric_value,
        measure=aissue.measure.__name__ if aissue.measure else "",
        measure_value=aissue.measure_value,
        segment=segment,
        lower_threshold=aissue.threshold[0],
        upper_threshold=aissue.threshold[1],
        value=str(aissue.value) if aissue.value is not None else "",
        record=str(aissue.record) if aissue.record is not None else "",
        noise_level=_stored_level(getattr(aissue, "noise_level", None)),
        family_level=_stored_level(getattr(aissue, "family_level", None)),
    )


def _stored_level(level: Any) -> Optional[float]:
    """A level as a column holds it: None where there is none (NaN)."""
    if level is None or (isinstance(level, float) and math.isnan(level)):
        return None
    return float(level)


def _first_by_name(segments: list[Segment]) -> dict[str, Segment]:
    """Each name's first segment record: a scan's issues are many, and each names its segment."""
    by_name: dict[str, Segment] = {}
    for record in segments:
        by_name.setdefault(str(record.name), record)
    return by_name


def create_issueaggregate_record(aissue_aggregate: Any) -> IssueAggregate:
    """Create an issue aggregate record from a given issue aggregate"""
    from ovix_vantrel.core.db.models import IssueAggregate

    measure = aissue_aggregate.measure
    return IssueAggregate(
        issue_name=str(aissue_aggregate.name),
        feature_count=len(aissue_aggregate.features),
        segment_count=len(aissue_aggregate.segments),
        issues_tested_count=aissue_aggregate.total_issues_tested,
        issues_found_count=aissue_aggregate.issues_found,
        metric=metric_name(aissue_aggregate.metric),
        measure=measure.__name__ if measure else "",
        lower_threshold=aissue_aggregate.threshold[0],
        upper_threshold=aissue_aggregate.threshold[1],
        params=list(aissue_aggregate.features),
    )


def _stored_number(value: Any) -> Optional[float]:
    """A metric value as the float the database column holds; None for anything that is no number.

    Metrics hand back Python ints and numpy scalars as often as floats; booleans are no metric value.
    """
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        return None
    return float(value)


def _as_stored(value: Any) -> Any:
    number = _stored_number(value)
    return value if number is None else number


def create_metric_record(metric_dict: Mapping[str, Any]) -> Metric:
    """Create a metric db record"""
    from ovix_vantrel.core.db.models import Metric

    for name, value in metric_dict.items():
        record = Metric(name=name)
        number = _stored_number(value)
        if number is not None:
            record.value = number
        elif isinstance(value, tuple) and len(value) == 4:
            record.privileged = _as_stored(value[1])
            record.unprivileged = _as_stored(value[3])
        else:
            raise ValueError(f"Metric {name} has unknown value: {value!r} (expected float or tuple)")
        return record
    raise ValueError(f"Empty Metric: {metric_dict}")


# ---------------------------------------------------------------- scans


def _linked_segment_records(segments: list[Any]) -> list[Segment]:
    """Segment records of one pipeline or scan result, each linked to its parent's record."""
    from ovix_vantrel.core.db.models._columns import new_shortuuid

    records: list[Segment] = []
    by_rule: dict[Any, Segment] = {}
    for asegment in segments:
        # Keyed from the start, so that a child names its parent by key: linked through the parent
        # relationship instead, a scan's hundreds of segments were written one row at a time, each
        # after its parent.
        record = create_segment_record(asegment)
        record.id = new_shortuuid()
        by_rule[asegment.business_rule] = record
        records.append(record)
    for asegment in segments:
        parent = _find_segment_parent(asegment, segments)
        if parent is not None:
            by_rule[asegment.business_rule].parent_id = by_rule[parent.business_rule].id
    return records


def _scan_configuration(scan_function: Optional[str]) -> Any:
    config_module = _config_module()
    config = config_module.get_function_config() if scan_function is not None else None
    if config is None:
        config = config_module.get_config()
    return _recordable(config)


def _recordable(value: Any) -> Any:
    """The configuration as the scan record stores it: a frame, series or array that a scan was
    given (the test period of the recommender drift metrics) is recorded by its shape and columns,
    not its data, which neither belongs in a configuration record nor has a JSON form."""
    if isinstance(value, Mapping):
        return {key: _recordable(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_recordable(item) for item in value)
    if isinstance(value, np.ndarray):
        return f"array of shape {value.shape}"
    shape, columns = getattr(value, "shape", None), getattr(value, "columns", None)
    if shape is not None and not isinstance(value, (np.generic, numbers.Number)):
        named = f" ({', '.join(map(str, columns))})" if columns is not None else ""
        return f"{type(value).__name__} of shape {tuple(shape)}{named}"
    return value


def _pipeline_completed(pipeline: Any) -> bool:
    return getattr(pipeline.state, "name", None) == "COMPLETE"


def scan_started(snapshot: Any, scan_ref: dict, scan_type: Any) -> None:
    from ovix_vantrel.core.db.models import Scan, ScanStatus, ScanType

    ensure_project_writable(getattr(snapshot, "project", None))
    with _transaction() as session:
        scan_type_record = get_or_create(session, ScanType, name=scan_type.value)
        number = session.query(Scan).filter(Scan.snapshot_id == snapshot.id).count() + 1
        record = Scan(
            name=f"Scan {number}",
            snapshot_id=snapshot.id,
            start_time=_utc_now(),
            status=ScanStatus.STARTED,
            type=scan_type_record,
            # Lets a later opening of the database tell a scan still running from one whose
            # process was killed.
            meta={"process": current_process()},
        )
        session.add(record)
        session.commit()
    _known_childless(record)
    scan_ref["scan"] = record
    handle_event(Events.DB_RECORD_CREATED, record)


# What a scan's end stores into its record: nothing else writes them while it runs.
_SCAN_RESULT_COLLECTIONS = ("segments", "metrics", "issues", "issuesaggregate")


def _known_childless(record: Scan) -> None:
    """Mark a scan record just stored as holding no results yet, as it does: the results its end
    assigns then replace nothing the session would first have to read back, one query each."""
    from sqlalchemy.orm.attributes import set_committed_value

    for name in _SCAN_RESULT_COLLECTIONS:
        set_committed_value(record, name, [])
    set_committed_value(record, "config", None)


def scan_finished(_: Any, scan_record: Scan, pipelines: list, scan_function: Optional[str] = None) -> None:
    from ovix_vantrel.core.db.models import Metric, ScanConfig, ScanStatus

    with _transaction() as session:
        scan_record.end_time = _utc_now()
        status = ScanStatus.COMPLETED
        for pipeline in pipelines:
            if not _pipeline_completed(pipeline):
                status = ScanStatus.FAILED
        scan_record.status = status

        segments: list[Segment] = []
        for pipeline in pipelines:
            segments.extend(_linked_segment_records(pipeline.get_segments()))
        scan_record.segments = segments

        metrics: list[Metric] = []
        issues: list[Issue] = []
        aggregates: list[IssueAggregate] = []
        by_name = _first_by_name(segments)
        for pipeline in pipelines:
            for name, value in pipeline.store.get("metrics", {}).items():
                metrics.append(Metric(name=name, value=value))
            for metric_type in _METRIC_TYPES:
                for metric_dict in get_metric_from_pipeline(pipeline, metric_type):
                    metrics.append(create_metric_record(metric_dict))
            for aissue in pipeline.get_issues_output():
                issues.append(create_issue_record(by_name, aissue))
            for aggregate in pipeline.get_aggregate_issues():
                aggregates.append(create_issueaggregate_record(aggregate))
        scan_record.metrics = metrics
        scan_record.issues = issues
        scan_record.issuesaggregate = aggregates

        scan_record.config = ScanConfig(config=_scan_configuration(scan_function))
        session.add(scan_record)
        session.commit()
    handle_event(Events.DB_RECORD_CREATED, scan_record)


def scan_execution_finished(
    _: Any, scan_record: Scan, scan_result: Any, scan_function: Optional[str] = None
) -> None:
    from ovix_vantrel.core.db.models import ScanConfig, ScanStatus

    with _transaction() as session:
        scan_record.end_time = _utc_now()
        segments = _linked_segment_records(scan_result.segments)
        scan_record.segments = segments
        scan_record.metrics = [
            create_metric_record({name: value}) for name, value in scan_result.metrics.items()
        ]
        by_name = _first_by_name(segments)
        scan_record.issues = [create_issue_record(by_name, aissue) for aissue in scan_result.issues]
        scan_record.issuesaggregate = [
            create_issueaggregate_record(aggregate) for aggregate in scan_result.aggregate_issues
        ]
        scan_record.config = ScanConfig(config=_scan_configuration(scan_function))
        left_out = getattr(scan_result, "left_out", None)
        if left_out:
            # A new mapping: the JSON column is written only when it is given another value.
            scan_record.meta = {**(scan_record.meta or {}), "left_out": [dict(entry) for entry in left_out]}
        # A scan class's scan that reached this point ran to its end.
        scan_record.status = ScanStatus.COMPLETED
        session.add(scan_record)
        session.commit()
    handle_event(Events.DB_RECORD_CREATED, scan_record)


def _set_failed(scan_record: Scan, reason: Optional[str] = None) -> None:
    from ovix_vantrel.core.db.models import ScanStatus

    scan_record.end_time = _utc_now()
    scan_record.status = ScanStatus.FAILED
    if reason is not None:
        scan_record.log = reason


# A failure's message can quote whole values; the record keeps its start.
_MOST_REASON_CHARACTERS = 4000


def failure_reason(error: BaseException) -> str:
    """The type and message of an exception as a failed scan's `log` keeps them."""
    reason = f"{type(error).__name__}: {error}" if str(error) else type(error).__name__
    if len(reason) > _MOST_REASON_CHARACTERS:
        reason = f"{reason[:_MOST_REASON_CHARACTERS]}... ({len(reason)} characters)"
    return reason


def mark_scan_failed(scan_record: Scan, error: Optional[BaseException] = None) -> None:
    """Record that a started scan ended without its results, and why (the exception's type
    and message, when the caller has one).

    Called by the code that raised ``SCAN_STARTED`` when its work, or the
    finishing handler, fails: the scan then shows FAILED with its end time
    instead of staying STARTED for ever.
    """
    with _transaction() as session:
        _set_failed(scan_record, None if error is None else failure_reason(error))
        session.add(scan_record)
        session.commit()
    handle_event(Events.DB_RECORD_CREATED, scan_record)


def fail_scans_of_ended_processes(session: Session) -> int:
    """Mark FAILED, with the reason, every scan still STARTED whose process has ended (killed,
    or gone without its failure handling); scans of processes still alive are left alone.
    Returns how many were marked."""
    from sqlalchemy import select

    from ovix_vantrel.core.db.models import Scan, ScanStatus

    started = session.scalars(select(Scan).where(Scan.status == ScanStatus.STARTED)).all()
    abandoned = [record for record in started
                 if isinstance(record.meta, Mapping) and process_has_ended(record.meta.get("process"))]
    for record in abandoned:
        pid = record.meta["process"]["pid"]
        _set_failed(record, f"The process that ran this scan (pid {pid}) ended before the scan finished.")
    session.commit()
    return len(abandoned)


# ---------------------------------------------------------------- registration


def push_content_to_dashboard(record: Any) -> None:
    return None


def register_db_handlers() -> None:
    register_handler(Events.PROJECT_CREATED, store_created_project)
    register_handler(Events.PROJECT_UPDATED, store_updated_project)
    register_handler(Events.PROJECT_KPIS_UPDATED, store_updated_kpis)
    register_handler(Events.DB_RECORD_CREATED, push_content_to_dashboard)
    register_handler(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, validate_permissions_to_run_pipeline)
    register_handler(Events.SNAPSHOT_CREATED, store_created_snapshot)
    register_handler(Events.SNAPSHOT_CREATED, record_distributions)
    register_handler(Events.SNAPSHOT_CREATED, record_dataprofile)
    register_handler(Events.SCAN_STARTED, scan_started)
    register_handler(Events.SCAN_FINISHED, scan_finished)
    register_handler(Events.SCAN_EXECUTION_FINISHED, scan_execution_finished)
    register_handler(Events.SUMMARY_CREATED, push_content_to_dashboard)
    register_handler(Events.DATA_PROFILE_CREATED, push_content_to_dashboard)
    register_handler(Events.DATASET_CREATED, store_created_dataset)
