"""Read-only scan records rebuilt from the library database."""

import dataclasses
import types
from datetime import datetime

import pytest

from ovix_vantrel.core.db.models import Issue as IssueRecord
from ovix_vantrel.core.db.models import IssueAggregate, ScanStatus, ScanType
from ovix_vantrel.core.db.models import Scan as ScanRecord
from ovix_vantrel.core.db.models import Segment as SegmentRecord
from ovix_vantrel.core.scans import Aggregate, Issue, Scan, Segment, populate_record


def test_populate_record_prefers_extra_values_and_reads_nothing_else():
    record = types.SimpleNamespace(business_rule="age > 3", volume=2.0, volume_percent_total=None, metric_tag=":a:")
    segment = populate_record(Segment, record, name="given")
    assert segment == Segment("given", "age > 3", 2.0, None, ":a:")
    with pytest.raises(AttributeError, match="name"):
        populate_record(Segment, record)
    with pytest.raises(TypeError):
        populate_record(Segment, record, name="n", colour="red")


def _stored_scan(db, with_results):
    record = ScanRecord(name="Scan 1", status=ScanStatus.COMPLETED, start_time=datetime(2024, 1, 1),
                        type=ScanType(name="DRIFT METRICS"), meta={"k": 1})
    if with_results:
        segment = SegmentRecord(name="all", business_rule="", volume=10.0, volume_percent_total=1.0, metric_tag="::")
        record.segments = [segment]
        record.issues = [IssueRecord(issue="psi_above", feature="age", metric="", metric_value=None, measure="psi",
                                     measure_value=0.7, lower_threshold=0.0, upper_threshold=0.5, value="", record="",
                                     segment=segment)]
        record.issuesaggregate = [IssueAggregate(issue_name="psi_above", feature_count=1, segment_count=1,
                                                 issues_tested_count=3, issues_found_count=1, metric="", measure="psi",
                                                 lower_threshold=0.0, upper_threshold=0.5)]
    db.add(record)
    db.commit()
    return record


@pytest.mark.parametrize("with_results", [True, False])
def test_scan_is_a_frozen_copy_of_the_stored_scan(db, with_results):
    record = _stored_scan(db, with_results)
    scan = Scan.from_record(record)
    assert (scan.id, scan.name, scan.type, scan.status, scan.meta, scan.end_time) == (
        record.id, "Scan 1", "DRIFT METRICS", ScanStatus.COMPLETED, {"k": 1}, None
    )
    if with_results:
        assert scan.segments == [Segment("all", "", 10.0, 1.0, "::")]
        assert scan.issues == [Issue("psi_above", "age", "", None, "psi", 0.7, 0.0, 0.5, "", "")]
        assert scan.aggregates == [Aggregate("psi_above", 1.0, 1.0, 3.0, 1.0, "", "psi", 0.0, 0.5)]
        assert len({scan.segments[0], scan.issues[0], scan.aggregates[0]}) == 3
    else:
        assert (scan.segments, scan.issues, scan.aggregates) == ([], [], [])
    assert Scan.from_record(record) == scan
    with pytest.raises(TypeError):
        hash(scan)
    with pytest.raises(dataclasses.FrozenInstanceError):
        scan.name = "renamed"

    class MyScan(Scan):
        pass

    assert type(MyScan.from_record(record)) is MyScan
