"""What a snapshot's creation leaves in the library database: the snapshot record and both datasets'
summaries written with one commit, and after a failed write the same records as committing each
handler's writes on its own leaves."""

from __future__ import annotations

import contextlib

import numpy as np
import pandas as pd
import pytest
from sqlalchemy import event, text

from ovix_vantrel.core import charting, projects
from ovix_vantrel.core.datasets.builders import SimpleDatasetBuilder
from ovix_vantrel.core.db.models import ChartSubmission, Data, Snapshot
from ovix_vantrel.core.snapshots import snapshots as snapshots_module

ROWS = 2_000


def _dataset(seed: int, name: str):
    rng = np.random.default_rng(seed)
    region = rng.choice(np.array(["north", "süd", "east"], dtype=object), ROWS)
    region[rng.random(ROWS) < 0.05] = None
    amount = rng.normal(seed, 1.0, ROWS)
    amount[rng.random(ROWS) < 0.05] = np.nan
    frame = pd.DataFrame({
        "amount": amount,
        "region": region,
        "plan": pd.Series(rng.choice(["gold", "free"], ROWS), dtype="category"),
        "member": rng.random(ROWS) < 0.3,
        "when": pd.date_range("2026-01-01", periods=ROWS, freq="h"),
        "y": rng.integers(0, 2, ROWS),
    })
    return SimpleDatasetBuilder.datasets(training_features=frame, label="y", name=name, date_col=["when"],
                                         register_creation=False)


@pytest.fixture
def datasets():
    return _dataset(1, "base"), _dataset(2, "comparison")


def _stored(session) -> dict:
    session.expire_all()
    return {
        "snapshots": sorted((record.name, record.data.name, record.comparison_data.name)
                            for record in session.query(Snapshot)),
        "data": sorted((record.name, record.hash) for record in session.query(Data)),
        "summaries": sorted((record.hash, record.summary) for record in session.query(ChartSubmission)),
    }


def _create(project, datasets):
    return project.snapshots.create(name="road", dataset=datasets[0], comparison_dataset=datasets[1], model=None)


def test_the_snapshot_and_both_summaries_are_stored_with_one_commit(db, session_module, datasets):
    project = projects.open("writes")
    commits = []

    def committed(connection) -> None:
        commits.append(connection)

    event.listen(session_module.get_engine(), "commit", committed)
    try:
        snapshot = _create(project, datasets)
    finally:
        event.remove(session_module.get_engine(), "commit", committed)
    assert len(commits) == 1
    stored = _stored(db)
    assert stored["snapshots"] == [("road", "base", "comparison")]
    assert db.get(Snapshot, snapshot.id) is not None
    assert stored["summaries"] == sorted(
        (dataset.overall_checksum, {name: dataset.histogram(name, 15)
                                    for name in [*dataset.all_feature_names, dataset.target_name] if name != "when"})
        for dataset in datasets)


def test_the_stored_summaries_are_looked_up_once_for_both_datasets(db, session_module, datasets):
    project = projects.open("writes")
    looked_up = []

    def executed(connection, cursor, statement, parameters, context, executemany) -> None:
        if statement.lstrip().upper().startswith("SELECT") and "chartsubmission" in statement:
            looked_up.append(parameters)

    event.listen(session_module.get_engine(), "before_cursor_execute", executed)
    try:
        _create(project, datasets)
    finally:
        event.remove(session_module.get_engine(), "before_cursor_execute", executed)
    assert len(looked_up) == 1
    assert sorted(record.hash for record in db.query(ChartSubmission)) == sorted(
        dataset.overall_checksum for dataset in datasets)


@pytest.mark.parametrize("refused", ["snapshot", "base summary", "comparison summary", "comparison's measuring"])
def test_a_failed_write_leaves_what_committing_each_handler_alone_leaves(db, monkeypatch, request, datasets, refused):
    project = projects.open("writes")
    measuring = pytest.MonkeyPatch()
    request.addfinalizer(measuring.undo)
    if refused == "comparison's measuring":
        summary_of = charting._summary_of

        def refusing(dataset, bins):
            if dataset is datasets[1]:
                raise MemoryError("refused by the machine")
            return summary_of(dataset, bins)

        measuring.setattr(charting, "_summary_of", refusing)
    else:
        table, checksum = {
            "snapshot": ("snapshot", None),
            "base summary": ("chartsubmission", datasets[0].overall_checksum),
            "comparison summary": ("chartsubmission", datasets[1].overall_checksum),
        }[refused]
        when = "" if checksum is None else f" WHEN NEW.hash = '{checksum}'"
        db.execute(text(f"CREATE TRIGGER refuse BEFORE INSERT ON {table}{when} "
                        "BEGIN SELECT RAISE(ABORT, 'refused by the disk'); END"))
        db.commit()

    def left_after_a_failed_creation() -> dict:
        with pytest.raises(Exception, match="refused by the"):
            _create(project, datasets)
        left = _stored(db)
        for name in ("snapshot", "chartsubmission", "data"):
            db.execute(text(f"DELETE FROM {name}"))
        db.commit()
        return left

    with monkeypatch.context() as each_alone:
        each_alone.setattr(snapshots_module, "snapshot_creation", lambda snapshot: contextlib.nullcontext())
        expected = left_after_a_failed_creation()
    assert left_after_a_failed_creation() == expected
    assert expected["snapshots"] == []

    # The session the failure went through writes the next creation whole.
    measuring.undo()
    db.execute(text("DROP TRIGGER IF EXISTS refuse"))
    db.commit()
    _create(project, datasets)
    stored = _stored(db)
    assert stored["snapshots"] == [("road", "base", "comparison")]
    assert len(stored["summaries"]) == 2
