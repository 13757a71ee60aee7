import sqlite3
import sys
import threading
import time

import pytest
from sqlalchemy import inspect

from ovix_vantrel.core.db import migrate as migrate_module
from ovix_vantrel.core.db.migrate import get_available_migrations
from ovix_vantrel.core.db.models import Base, Config, Migration

PACKAGED = [
    "0001_project_kpis_final_pipeline.sql",
    "0002_feature_profile_hash_without_foreign_key.sql",
    "0003_one_chart_summary_per_checksum.sql",
    "0004_issue_noise_level.sql",
    "0005_issue_family_level.sql",
]

ALL_TABLES = {
    "config", "migration", "schema_version", "users", "project", "contributor", "data",
    "dataconfig", "model", "snapshot", "scan", "scanconfig", "scantype", "segment", "issue",
    "issueaggregate", "metric", "chartsubmission", "datafeatureprofile",
}


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """A migration folder of the test's own; each file creates a table named after it."""
    path = tmp_path / "migrations"
    path.mkdir()
    monkeypatch.setattr(migrate_module, "_migration_folder", lambda: path)

    def add(*names):
        for name in names:
            table = "t_" + name.split(".")[0]
            (path / name).write_text(f"CREATE TABLE {table} (x INTEGER);\n")

    return add


def _db_file(session_module):
    return session_module.get_engine().url.database


def _tables(session_module):
    return set(inspect(session_module.get_engine()).get_table_names())


def _recorded(session_module):
    with sqlite3.connect(_db_file(session_module)) as connection:
        return [row[0] for row in connection.execute("SELECT name FROM migration ORDER BY date, rowid")]


def _reopen(session_module, monkeypatch):
    """What a new process sees: same file, engine and flag built afresh."""
    session_module._Session.remove()
    session_module._engine.dispose()
    monkeypatch.setattr(session_module, "_engine", None)
    monkeypatch.setattr(session_module, "_Session", None)
    monkeypatch.setattr(session_module, "__migrated", False)
    return session_module.get_session()


def _precreate(session_module, *statements):
    with sqlite3.connect(_db_file(session_module)) as connection:
        for statement in statements:
            connection.execute(statement)


def test_fresh_database_records_migrations_without_running_them(session_module, folder):
    folder("1_a.sql", "2_b.sql", "2_c.webapi.sql")
    session = session_module.get_session()
    assert _tables(session_module) == ALL_TABLES
    assert len(Config.get(session, Config.UUID)) == 36
    assert _recorded(session_module) == ["1_a.sql", "2_b.sql"]


def test_web_api_process_records_its_migrations_too(session_module, folder, monkeypatch):
    folder("1_a.sql", "2_b.sql", "2_c.webapi.sql")
    monkeypatch.setitem(sys.modules, "ovix_web_api", object())
    session_module.get_session()
    assert sorted(_recorded(session_module)) == ["1_a.sql", "2_b.sql", "2_c.webapi.sql"]
    assert "t_1_a" not in _tables(session_module)


def test_reopening_runs_only_new_migrations_and_keeps_the_identity(session_module, folder, monkeypatch):
    folder("1_a.sql", "2_b.sql")
    identity = Config.get(session_module.get_session(), Config.UUID)
    folder("3_d.sql")
    session = _reopen(session_module, monkeypatch)
    assert _recorded(session_module) == ["1_a.sql", "2_b.sql", "3_d.sql"]
    assert {"t_1_a", "t_2_b"}.isdisjoint(_tables(session_module))
    assert "t_3_d" in _tables(session_module)
    assert Config.get(session, Config.UUID) == identity
    _reopen(session_module, monkeypatch)
    assert _recorded(session_module) == ["1_a.sql", "2_b.sql", "3_d.sql"]


def test_tables_from_before_the_migration_records_get_their_migrations_run(session_module, folder):
    # The database has a schema but records no migration: it is not a new install.
    _precreate(session_module, "CREATE TABLE config (key VARCHAR PRIMARY KEY, value JSON)")
    folder("1_a.sql")
    session_module.get_session()
    assert "t_1_a" in _tables(session_module)
    assert _recorded(session_module) == ["1_a.sql"]


def _schema(session_module):
    with sqlite3.connect(_db_file(session_module)) as connection:
        return sorted(connection.execute("SELECT type, name, tbl_name, sql FROM sqlite_master").fetchall())


@pytest.mark.parametrize("dropped", [(), ("metric",), ("issue", "segment")], ids=["whole", "one", "linked"])
def test_reopening_gives_a_library_the_tables_it_lacks_as_a_fresh_one_has_them(session_module, monkeypatch, dropped):
    session = session_module.get_session()
    session.add(Config(key="kept", value={"a": 1}))
    session.commit()
    fresh = _schema(session_module)
    _precreate(session_module, *(f"DROP TABLE {table}" for table in dropped))
    session = _reopen(session_module, monkeypatch)
    assert _schema(session_module) == fresh  # tables, indices and constraints alike
    assert Config.get(session, "kept") == {"a": 1}
    assert _recorded(session_module) == PACKAGED


def test_legacy_schema_version_counts_numbered_files_as_applied(session_module, folder):
    _precreate(
        session_module,
        "CREATE TABLE schema_version (version INTEGER PRIMARY KEY)",
        "INSERT INTO schema_version VALUES (4)",
    )
    folder("version3.sql", "version4.sql", "version5.sql", "6_x.sql")
    session_module.get_session()
    assert _recorded(session_module) == ["version5.sql", "6_x.sql"]
    assert {"t_version5", "t_6_x"} <= _tables(session_module)
    assert {"t_version3", "t_version4"}.isdisjoint(_tables(session_module))


def test_web_api_migration_runs_in_the_web_api_process_only(session_module, folder, monkeypatch, caplog):
    folder("1_a.sql", "2_b.sql", "2_c.webapi.sql")
    session_module.get_session()
    monkeypatch.setitem(sys.modules, "ovix_web_api", object())
    with caplog.at_level("INFO", logger="ovix_vantrel.core.db.migrate"):
        _reopen(session_module, monkeypatch)
    assert "t_2_c" in _tables(session_module)
    assert [r.getMessage() for r in caplog.records] == ["Applying 2_c.webapi.sql"]


def test_packaged_migration_keeps_the_first_chart_summary_of_each_checksum(session_module):
    _precreate(
        session_module,
        "CREATE TABLE migration (name VARCHAR PRIMARY KEY, date TIMESTAMP)",
        f"INSERT INTO migration (name) VALUES ('{PACKAGED[0]}'), ('{PACKAGED[1]}')",
        "CREATE TABLE chartsubmission (id INTEGER PRIMARY KEY, hash VARCHAR, created TIMESTAMP, summary JSON)",
        "INSERT INTO chartsubmission (id, hash, summary) VALUES (1, 'a', '1'), (2, 'a', '2'), (3, 'b', '3'),"
        " (4, NULL, '4'), (5, NULL, '5')",
    )
    session_module.get_session()
    with sqlite3.connect(_db_file(session_module)) as connection:
        kept = connection.execute("SELECT id FROM chartsubmission ORDER BY id").fetchall()
        assert kept == [(1,), (3,), (4,), (5,)]
        with pytest.raises(sqlite3.IntegrityError):
            connection.execute("INSERT INTO chartsubmission (hash) VALUES ('b')")


def test_packaged_migration_upgrades_an_older_project_table(session_module):
    _precreate(
        session_module,
        "CREATE TABLE migration (name VARCHAR PRIMARY KEY, date TIMESTAMP)",
        "CREATE TABLE project (id VARCHAR PRIMARY KEY, name VARCHAR, deleted BOOLEAN, owner_id INTEGER,"
        " created TIMESTAMP, modified TIMESTAMP, selection_criteria VARCHAR)",
        "INSERT INTO project (id, name) VALUES ('p1', 'kept')",
    )
    session_module.get_session()
    columns = {c["name"] for c in inspect(session_module.get_engine()).get_columns("project")}
    assert columns == set(Base.metadata.tables["project"].columns.keys())
    assert _recorded(session_module) == PACKAGED
    with sqlite3.connect(_db_file(session_module)) as connection:
        assert connection.execute("SELECT name FROM project").fetchall() == [("kept",)]


def test_packaged_migrations_ship_inside_the_package():
    folder = migrate_module._migration_folder()
    assert folder.parent.name == "db" and folder.parent.parent.name == "core"
    assert [m.name for m in get_available_migrations(folder)] == PACKAGED


@pytest.mark.parametrize(
    "names, order, versions",
    [
        (["10_a.sql", "9_b.sql"], ["9_b.sql", "10_a.sql"], [9, 10]),
        (["5_x.webapi.sql", "5_y.sql"], ["5_y.sql", "5_x.webapi.sql"], [5, 5]),
        (["2024_05_01_fix.sql", "007_init.sql"], ["007_init.sql", "2024_05_01_fix.sql"], [7, 2024]),
    ],
)
def test_available_migrations_are_ordered_by_numeric_version(tmp_path, names, order, versions):
    for name in names:
        (tmp_path / name).write_text("")
    (tmp_path / "notes.txt").write_text("")
    found = get_available_migrations(tmp_path)
    assert [m.name for m in found] == order
    assert [m.version for m in found] == versions


def test_statements_are_split_at_semicolons_and_blanks_skipped(session_module, folder, monkeypatch):
    session_module.get_session()
    migrate_module._migration_folder().joinpath("2_s.sql").write_text(
        "CREATE TABLE s1 (x INTEGER);\n;CREATE TABLE s2 (x INTEGER);   \n"
    )
    _reopen(session_module, monkeypatch)
    assert {"s1", "s2"} <= _tables(session_module)


def test_file_without_version_leaves_a_new_database_untouched(session_module, folder, monkeypatch):
    folder("1_a.sql", "init.sql")
    with pytest.raises(ValueError, match="No matching version found for init.sql"):
        session_module.get_session()
    # Tables, identity and records commit together, so the next open starts afresh.
    assert _tables(session_module) == set()
    (migrate_module._migration_folder() / "init.sql").unlink()
    session = _reopen(session_module, monkeypatch)
    assert _tables(session_module) == ALL_TABLES and Config.get(session, Config.UUID)
    assert _recorded(session_module) == ["1_a.sql"]


def test_file_without_version_stops_an_older_database_before_any_file_runs(session_module, folder, monkeypatch):
    session_module.get_session()
    folder("1_a.sql", "init.sql")
    with pytest.raises(ValueError, match="No matching version found for init.sql"):
        _reopen(session_module, monkeypatch)
    assert "t_1_a" not in _tables(session_module)


def test_failing_migration_is_not_recorded_and_is_retried(session_module, folder, monkeypatch):
    session_module.get_session()
    path = migrate_module._migration_folder()
    folder("2_good.sql")
    (path / "3_bad.sql").write_text("CREATE TABLE half (x INTEGER);\nNOT SQL AT ALL")
    with pytest.raises(Exception):
        _reopen(session_module, monkeypatch)
    assert _recorded(session_module) == ["2_good.sql"]
    assert "half" not in _tables(session_module)
    (path / "3_bad.sql").write_text("CREATE TABLE half (x INTEGER)")
    session_module.get_session()
    assert _recorded(session_module) == ["2_good.sql", "3_bad.sql"]


def test_concurrent_first_sessions_migrate_once(session_module, monkeypatch):
    runs = []
    real_migrate = migrate_module.migrate

    def slow_migrate(engine, registry):
        runs.append(threading.get_ident())
        time.sleep(0.2)
        real_migrate(engine, registry)

    monkeypatch.setattr(migrate_module, "migrate", slow_migrate)
    errors = []

    def first_session():
        try:
            session_module.get_session()
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=first_session) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert errors == []
    assert len(runs) == 1
    session_module.get_session()
    assert len(runs) == 1


def test_template_record_is_not_part_of_the_schema():
    assert "template" not in Base.metadata.tables
    assert Migration.__tablename__ == "migration"


def _foreign_key_problems(session_module):
    with sqlite3.connect(_db_file(session_module)) as connection:
        return connection.execute("PRAGMA foreign_key_check").fetchall()


def test_fresh_schema_passes_the_foreign_key_check(db, session_module):
    from ovix_vantrel.core.db.models import Data, DataFeatureProfile

    db.add_all([Data(name="d", hash="h"), Data(name="again", hash="h"), DataFeatureProfile(hash="h", feature="f")])
    db.commit()
    assert _foreign_key_problems(session_module) == []


def test_shipped_profile_table_loses_its_key_on_a_non_unique_column(session_module, monkeypatch):
    session_module.get_session()
    # The table as earlier releases created it, with rows, and the migration not yet recorded.
    _precreate(
        session_module,
        "DROP TABLE datafeatureprofile",
        "CREATE TABLE datafeatureprofile (id INTEGER NOT NULL, hash VARCHAR, created TIMESTAMP, feature VARCHAR,"
        " condition VARCHAR, type INTEGER, distinct_values INTEGER, maximum_value FLOAT, minimum_value FLOAT,"
        " num_missing_values INTEGER, percentage_missing_values FLOAT, PRIMARY KEY (id),"
        " FOREIGN KEY(hash) REFERENCES data (hash))",
        "INSERT INTO datafeatureprofile (id, hash, feature, num_missing_values) VALUES (7, 'h', 'age', 2)",
        f"DELETE FROM migration WHERE name = '{PACKAGED[1]}'",
    )
    with pytest.raises(sqlite3.OperationalError, match="foreign key mismatch"):
        _foreign_key_problems(session_module)
    _reopen(session_module, monkeypatch)
    assert _foreign_key_problems(session_module) == []
    assert _recorded(session_module)[-1] == PACKAGED[1]
    with sqlite3.connect(_db_file(session_module)) as connection:
        assert connection.execute("SELECT id, hash, feature, num_missing_values FROM datafeatureprofile").fetchall() == [
            (7, "h", "age", 2)
        ]


def test_new_projects_first_open_writes_the_file_twice(session_module):
    """The schema, identity and migration records in one commit, the demo user with the project in the
    next: each commit of a file waits for the disk, which is most of a first open."""
    from sqlalchemy import event

    from ovix_vantrel.core import projects
    from ovix_vantrel.core.db.models import Project as ProjectRecord
    from ovix_vantrel.core.db.models import User

    writes = []
    event.listen(session_module.get_engine(), "commit", lambda connection: writes.append(
        connection.exec_driver_sql("SELECT total_changes()").scalar()))
    project = projects.open("first")
    session = session_module.get_session()
    record = session.get(ProjectRecord, project.id)
    assert record.owner == session.query(User).filter(User.username == "demo").one()
    assert len(Config.get(session, Config.UUID)) == 36 and _recorded(session_module) == PACKAGED
    # Commits that changed nothing (a read's end) write nothing to the disk.
    assert len([changes for previous, changes in zip([0] + writes, writes) if changes > previous]) == 2
