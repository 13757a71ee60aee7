"""Data profiles and summary histograms of datasets, stored once per dataset checksum."""

from __future__ import annotations

import contextlib
import logging
from concurrent.futures import Future, ThreadPoolExecutor
from contextvars import ContextVar
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Optional, Sequence, Set, Tuple

from ovix_vantrel.core.calculation_handlers import get_calculation_handler
from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.datasets.dataprofile import DataProfile
from ovix_vantrel.core.datasets.time_values import measured_number
from ovix_vantrel.core.datasets.utils import str_index
from ovix_vantrel.core.db.events import Events, handle_event
from ovix_vantrel.core.measures.columns import available_cores, on_threads, start_shared_threads

# The records and SQLAlchemy load with the first profile or summary stored, not with this module.
if TYPE_CHECKING:
    from ovix_vantrel.core.db.models import ChartSubmission, DataFeatureProfile

__all__ = ["create_data_profile_records", "generate_data_profile", "generate_summary_histograms", "str_index"]

log = logging.getLogger(__name__)


def create_data_profile_records(adata_profile: DataProfile) -> List[DataFeatureProfile]:
    from ovix_vantrel.core.db.models import DataFeatureProfile

    return [
        DataFeatureProfile(
            hash=adata_profile.hash,
            feature=profile.feature,
            # A grouped profile's entries are told apart by the rows they describe.
            condition=profile.condition,
            type=profile.type.value,
            distinct_values=profile.distinct_values,
            # A date or duration column's extremes are stored as the nanoseconds it is measured on.
            maximum_value=measured_number(profile.maximum),
            minimum_value=measured_number(profile.minimum),
            num_missing_values=profile.missing_values,
            percentage_missing_values=profile.missing_values_percentage,
        )
        for profile in adata_profile.feature_profiles
    ]


def generate_data_profile(dataset: AbstractDataset, group_by: Optional[str] = None) -> None:
    from ovix_vantrel.core.db.handlers import written
    from ovix_vantrel.core.db.models import DataFeatureProfile, get_session

    checksum = dataset.overall_checksum
    session = get_session()
    if session.query(DataFeatureProfile).filter_by(hash=checksum).first() is not None:
        log.info("Data Profile already created for dataset")
        return None
    profile = dataset.generate_data_profile(group_by=group_by)
    log.info("Generated data profile for dataset with hash " + str(checksum))
    records = create_data_profile_records(profile)
    with written(session):
        session.add_all(records)
    for record in records:
        handle_event(Events.DATA_PROFILE_CREATED, record)
    return None


def _stored_summary(session: Any, checksum: str) -> Optional[ChartSubmission]:
    from ovix_vantrel.core.db.models import ChartSubmission

    return session.query(ChartSubmission).filter_by(hash=checksum).order_by(ChartSubmission.id).first()


def _stored_checksums(session: Any, checksums: Sequence[str]) -> Set[str]:
    """Those of ``checksums`` whose summary the database holds."""
    from ovix_vantrel.core.db.models import ChartSubmission

    found = session.query(ChartSubmission.hash).filter(ChartSubmission.hash.in_(set(checksums)))
    return {checksum for (checksum,) in found}


def _summarised_names(dataset: AbstractDataset) -> List[str]:
    names = list(dataset.all_feature_names) + [dataset.target_name]
    if dataset.has_predictions:
        names.append(dataset.prediction_name)
    left_out = set(dataset.date_feature_names) | set(dataset.id_feature_names)
    return [name for name in names if name not in left_out]


# The summaries whose columns were counted together with those of other datasets (`_summaries_of`), each
# with its dataset, while they are taken from there.
_COUNTED: ContextVar[Tuple[Tuple[AbstractDataset, Dict[str, Any]], ...]] = ContextVar("counted_together", default=())


def _summary_of(dataset: AbstractDataset, bins: int) -> Dict[str, Any]:
    summary: Dict[str, Any] = {}
    kept = _summarised_names(dataset)
    counted = next((found for counted_for, found in _COUNTED.get() if counted_for is dataset), None)
    # A back-end that summarises all columns together (in a few Spark jobs) does so.
    together = get_calculation_handler("summary_histograms", type(dataset)) if counted is None else None
    if counted is not None:
        summary.update(counted)
    elif together is not None:
        summary.update(together(dataset, kept, bins))
    for name in kept:
        if name not in summary:
            summary[name] = dataset.histogram(name, bins)
    return summary


# Summaries computed ahead, each with the dataset, the bins and the checksum it is computed for, the
# computation of the summaries it is one of, and its place among them.
_AHEAD: ContextVar[Tuple[Tuple[AbstractDataset, int, str, "Future[List[Dict[str, Any]]]", int], ...]] = ContextVar(
    "summaries_ahead", default=())


@contextlib.contextmanager
def summaries_side_by_side(datasets: Sequence[Optional[AbstractDataset]], bins: int = 15) -> Iterator[None]:
    """Inside, ``generate_summary_histograms(dataset, bins)`` of one of ``datasets`` finds its summary
    computed already, or waits for it. The summaries the database does not hold yet, of the pandas
    datasets (whose columns are summarised on threads), are computed side by side: the columns of one
    dataset that hold the interpreter's lock leave the cores to the other's meanwhile. They are computed
    beside the work inside, which waits for them only where it asks for one; the block ends when they
    are computed."""
    from ovix_vantrel.core.db.models import get_session

    due: List[AbstractDataset] = []
    for dataset in datasets:
        if getattr(dataset, "data_backend", None) is not DataBackend.PANDAS or \
                get_calculation_handler("summary_histograms", type(dataset)) is None:
            continue
        # Data summarised once already, or about to be, is summarised no more.
        if all(dataset.overall_checksum != other.overall_checksum for other in due) and _ahead(dataset, bins) is None:
            due.append(dataset)
    if len(due) < 2:
        yield
        return
    # One look-up for all of them: each query costs this thread a few milliseconds the cores wait through.
    stored = _stored_checksums(get_session(), [dataset.overall_checksum for dataset in due])
    due = [dataset for dataset in due if dataset.overall_checksum not in stored]
    if len(due) < 2:
        yield
        return
    # The threads the columns are counted on, started before the handlers' work competes with their starts.
    start_shared_threads(available_cores())
    computing = ThreadPoolExecutor(max_workers=1, thread_name_prefix="summaries")
    summaries = computing.submit(_summaries_of, due, bins)
    token = _AHEAD.set(_AHEAD.get() + tuple((dataset, bins, dataset.overall_checksum, summaries, position)
                                            for position, dataset in enumerate(due)))
    try:
        yield
    finally:
        _AHEAD.reset(token)
        # No summary is left computing once the caller goes on, whether the work inside failed or not.
        computing.shutdown(wait=True)


def _summaries_of(datasets: Sequence[AbstractDataset], bins: int) -> List[Dict[str, Any]]:
    """The summaries of the datasets. Where each back-end hands out its columns to count apart, the
    columns of all of them share one set of threads, the longer ones of every dataset first: threads of
    their own per dataset would outnumber the cores, and the last columns of each would run alone."""
    handlers = [get_calculation_handler("summary_histogram_parts", type(dataset)) for dataset in datasets]
    if any(handler is None for handler in handlers):
        return on_threads(lambda dataset: _summary_of(dataset, bins), datasets, min(len(datasets), available_cores()))
    parts = [handler(dataset, _summarised_names(dataset), bins) for handler, dataset in zip(handlers, datasets)]
    items = [(part, name) for part in parts for name in part.columns]
    starts = [0]
    for part in parts:
        starts.append(starts[-1] + len(part.columns))
    # The longer columns of every dataset before the shorter ones, the datasets in turn at each length.
    order = [item for _, _, item in sorted((part.ranks[position], k, starts[k] + position)
                                           for k, part in enumerate(parts) for position in part.order)]
    workers = available_cores() if any(part.spread_worthwhile for part in parts) else len(parts)
    counted = on_threads(lambda item: item[0].histogram(item[1]), items, workers, order=order)
    token = _COUNTED.set(tuple((dataset, part.summary(counted[starts[k]:starts[k + 1]]))
                               for k, (dataset, part) in enumerate(zip(datasets, parts))))
    try:
        return [_summary_of(dataset, bins) for dataset in datasets]
    finally:
        _COUNTED.reset(token)


def _ahead(dataset: AbstractDataset, bins: int) -> Optional[Tuple["Future[List[Dict[str, Any]]]", int]]:
    for computed, computed_bins, checksum, summaries, position in _AHEAD.get():
        if computed is dataset and computed_bins == bins and checksum == dataset.overall_checksum:
            return summaries, position
    return None


def _computed_ahead(dataset: AbstractDataset, bins: int) -> Optional[Dict[str, Any]]:
    ahead = _ahead(dataset, bins)
    if ahead is None:
        return None
    summaries, position = ahead
    return summaries.result()[position]


def generate_summary_histograms(dataset: AbstractDataset, bins: int = 15) -> Dict[str, Any]:
    """Generates summary histograms of a dataframe"""
    from sqlalchemy.exc import IntegrityError

    from ovix_vantrel.core.db.handlers import written
    from ovix_vantrel.core.db.models import ChartSubmission, get_session

    checksum = dataset.overall_checksum
    session = get_session()
    # A summary computed ahead was computed because the database held none; one stored since by
    # another process is met as the checksum's unique key below.
    summary = _computed_ahead(dataset, bins)
    if summary is None:
        stored = _stored_summary(session, checksum)
        if stored is not None:
            return _summary_found(stored)
        summary = _summary_of(dataset, bins)
    record = ChartSubmission(hash=checksum, summary=summary)
    try:
        with written(session):
            session.add(record)
    except IntegrityError:
        # Another process stored the summary of this data first: the checksum is unique.
        stored = _stored_summary(session, checksum)
        if stored is None:
            raise
        return _summary_found(stored)
    log.info("Created histogram summary of data (" + str(len(summary)) + " fields)")
    handle_event(Events.SUMMARY_CREATED, record)
    return summary


def _summary_found(stored: ChartSubmission) -> Dict[str, Any]:
    log.info("Histogram summary already created for this data.")
    handle_event(Events.SUMMARY_CREATED, stored)
    return stored.summary
