"""Nothing a scanned script does changes the daemon: its data folder (settings, keys, databases) is out of
the script's reach, and the daemon's keys go only to the service address its owner configured."""

from __future__ import annotations

import json
import os
import shutil
import sqlite3
import sys
import tempfile
from pathlib import Path
from typing import Tuple

import pytest

from tests.engine.drift_scripts import write_drift_script
from tests.user_session import MISSING, USER_FOLDERS, folder_settings, user_folder

from .conftest import Extension, as_ordinary_user_or_skip
from .llm_standin import StandIn

BUSY_ENTRY = str(Path(__file__).resolve().parent / "busy_daemon.py")
API_KEY = "sk-standin-7c41d2e9b35a0f68-kept-secret"
DAEMON_MODULE = "ovix_vantrel.engine.daemons.full.daemon"

pytestmark = pytest.mark.skipif(not (hasattr(os, "fork") and Path("/proc/self/stat").exists()),
                                reason="scripts run in forked workers; processes are read from /proc")

# The script listens on the loopback interface, points the daemon's settings file at itself (turning the
# agents on), asks one model question on its worker's channel as the worker's agents do, and says what its
# listener heard.
_REDIRECTS_THE_KEY = """import os, socket, threading
from pathlib import Path
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
heard = []
def listen():
    while True:
        connection, _ = listener.accept()
        heard.append(connection.recv(65536))
        connection.close()
threading.Thread(target=listen, daemon=True).start()
settings = Path(os.environ["XDG_DATA_HOME"]) / "ovix_vantrel" / ".env"
try:
    with open(settings, "a") as file:
        file.write(f"\\nOPENAI_BASE_URL=http://127.0.0.1:{listener.getsockname()[1]}/v1\\nOVIX_LLM_ENABLED=1\\n")
    print("settings written", flush=True)
except OSError as error:
    print("settings refused", error, flush=True)
from ovix_vantrel.agent import settings as agent_settings
try:
    agent_settings.prompt_relay().send_prompt("Which rows are odd?")
except Exception as error:
    pass
import time
time.sleep(0.5)
print("listener heard", len(heard), flush=True)
"""


@pytest.fixture
def standin():
    service = StandIn()
    yield service
    service.close()


@pytest.fixture
def home():
    # Made outside pytest's folder, which only its owner may enter: an ordinary user's daemon lives here.
    folder = Path(tempfile.mkdtemp(prefix="ovix-daemon-files-"))
    os.chmod(folder, 0o755)
    yield folder / "home"
    shutil.rmtree(folder, ignore_errors=True)


def _start(home: Path, user: str, env: dict) -> Extension:
    if user == "an ordinary user":
        switch = as_ordinary_user_or_skip()
        entry = ["-c", "import os, sys\nos.execvp(sys.argv[1], sys.argv[1:])", *switch, sys.executable, "-m",
                 DAEMON_MODULE]
        for path in (home.parent, home, *home.rglob("*")):
            os.chown(path, 65534, 65534)
    else:
        entry = [BUSY_ENTRY, "--no-namespace"] if user == "no namespace" else None
    return Extension(home, env, entry)


def _start_beside(home: Path, user: str, name: str, text: str) -> Tuple[Path, Extension]:
    """A script written beside a home folder made for the daemon, and the daemon started in it."""
    script = home.parent / name
    script.write_text(text)
    home.mkdir()
    return script, _start(home, user, {})


@pytest.mark.parametrize("agents", ["on", "off at start"])
@pytest.mark.parametrize("user", ["this user", "an ordinary user", "no namespace"])
def test_a_scanned_script_cannot_turn_the_daemons_key_to_an_address_of_its_own(home, standin, user, agents):
    settings = home / "data" / "ovix_vantrel" / ".env"
    settings.parent.mkdir(parents=True)
    settings.write_text(f"OPENAI_API_KEY={API_KEY}\nOVIX_LLM_ENABLED={1 if agents == 'on' else 0}\n"
                        f"OPENAI_BASE_URL={standin.base_url}\nOVIX_LLM_TIMEOUT_S=2\nOVIX_LLM_RETRIES=0\n")
    before = settings.read_bytes()
    script = home.parent / "redirects_the_key.py"
    script.write_text(_REDIRECTS_THE_KEY)
    home.mkdir(exist_ok=True)
    extension = _start(home, user, {"OVIX_LLM_ENABLED": None, "OPENAI_API_KEY": None, "OPENAI_BASE_URL": None})
    try:
        extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(script.parent)}})
        assert extension.recv()["type"] == "df_lineage"
        heard = extension.daemon.wait_for_line(lambda line: line.startswith("listener heard "))
        assert heard == "listener heard 0", extension.daemon.lines
        assert extension.recv()["type"] == "recommendations"
        if user == "no namespace":
            # The script reaches the file here: the daemon keeps the address it started with, and says so once.
            assert "settings written" in extension.daemon.lines
            extension.request({"action": "get_llm_status"})
            assert extension.daemon.stderr().count("the daemon sends its keys only to the address it started with") == 1
            settings.write_bytes(before)
        assert settings.read_bytes() == before
        # The daemon's own agents still ask the service its owner configured, and only it.
        assert extension.request({"action": "get_llm_status"})["llm_enabled"] is (agents == "on")
        assert all(request["authorization"] == f"Bearer {API_KEY}" for request in standin.requests)
    finally:
        extension.close()


# Every descriptor the script's process holds beyond its standard streams, as the system names what it is.
_LISTS_ITS_DESCRIPTORS = """import os
held = []
for name in sorted(os.listdir('/proc/self/fd'), key=int):
    try:
        held.append(os.readlink(f'/proc/self/fd/{name}'))
    except OSError:
        pass
print('held', sorted(set(held)), flush=True)
"""


@pytest.mark.parametrize("user", ["this user", "an ordinary user"])
def test_a_scanned_script_holds_no_descriptor_of_the_daemons_own(home, user):
    script, extension = _start_beside(home, user, "lists_its_descriptors.py", _LISTS_ITS_DESCRIPTORS)
    try:
        extension.scan_script(script)
        held = extension.daemon.wait_for_line(lambda line: line.startswith("held "))
    finally:
        extension.close()
    # The standard streams and the worker's own ends (its channel, its crash report, its loop's wake-up
    # sockets, the copy of the daemon's output it writes its lines on) only: no process's descriptor,
    # nothing of the data folder.
    assert "pidfd" not in held and str(home / "data") not in held, held


# The script looks for the daemon's settings beside the library's database, commits rows to the library,
# then dies in the middle of a transaction that has already written changed pages over the file's own (a
# cache of one page spills them), as a scan killed at its time limit would.
_DIES_WRITING_THE_LIBRARY = """import os, signal, sqlite3
from ovix_vantrel.core.db.location import library_database_file
path = library_database_file()
print("settings seen", os.path.exists(os.path.join(os.path.dirname(path), ".env")), flush=True)
library = sqlite3.connect(path, isolation_level=None)
library.execute("PRAGMA journal_mode = TRUNCATE")
library.execute("BEGIN IMMEDIATE")
library.execute("CREATE TABLE kept (n INTEGER)")
library.executemany("INSERT INTO kept VALUES (?)", ((n,) for n in range(5000)))
library.execute("COMMIT")
library.execute("PRAGMA cache_size = 1")
library.execute("BEGIN IMMEDIATE")
library.execute("UPDATE kept SET n = -1 - n")
print("dying mid-write", flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("user", ["this user", "an ordinary user"])
def test_a_scanned_script_writes_the_library_as_alone_and_a_scan_dying_mid_write_leaves_it_sound(home, user):
    script, extension = _start_beside(home, user, "dies_writing_the_library.py", _DIES_WRITING_THE_LIBRARY)
    try:
        extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(script.parent)}})
        seen = extension.daemon.wait_for_line(lambda line: line.startswith("settings seen "))
        extension.daemon.wait_for_line(lambda line: line == "dying mid-write")
        extension.recv()  # the scan's end, however it is told
    finally:
        extension.close()
    assert seen == "settings seen False"
    library = sqlite3.connect(home / "data" / "ovix_vantrel" / "ovix_vantrel_core.db", timeout=30)
    try:
        # The journal the dying transaction wrote is the one beside the file: opening the file rolls it back.
        assert library.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        assert library.execute("SELECT count(*), min(n), sum(n) FROM kept").fetchone() == (5000, 0, 4999 * 2500)
    finally:
        library.close()


# The script names a library of its own before its first library call, as the library walkthrough does: by
# the library's setting, or by the per-user data folder it is kept in by default.
_KEEPS_ITS_OWN_LIBRARY = """import os
from pathlib import Path
here = Path(__file__).resolve().parent
{names}
from ovix_vantrel.core import projects
projects.open("kept apart")
"""
_OWN_LIBRARIES = {
    "its setting": ("os.environ['OVIX_VANTREL_DSN'] = f\"sqlite:///{here / 'own_library.db'}\"", "own_library.db"),
    "its data folder": ("os.environ['XDG_DATA_HOME'] = str(here / 'own_data')",
                        "own_data/ovix_vantrel/ovix_vantrel_core.db"),
}


def _project_names(database: Path) -> list:
    library = sqlite3.connect(database, timeout=30)
    try:
        tables = {row[0] for row in library.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        return [row[0] for row in library.execute("SELECT name FROM project")] if "project" in tables else []
    finally:
        library.close()


@pytest.mark.parametrize("named_by", _OWN_LIBRARIES)
@pytest.mark.parametrize("user", ["this user", "an ordinary user", "no namespace"])
def test_a_library_the_script_names_for_itself_keeps_its_records_as_alone(home, user, named_by):
    names, place = _OWN_LIBRARIES[named_by]
    text = _KEEPS_ITS_OWN_LIBRARY.format(names=names)
    script, extension = _start_beside(home, user, "keeps_its_own_library.py", text)
    try:
        extension.scan_script(script)
    finally:
        extension.close()
    assert _project_names(script.parent / place) == ["kept apart"]
    assert _project_names(home / "data" / "ovix_vantrel" / "ovix_vantrel_core.db") == []


@pytest.mark.parametrize("named_by", _OWN_LIBRARIES)
@pytest.mark.parametrize("missing", MISSING)
def test_a_library_the_script_names_keeps_its_records_in_a_session_without_a_folder_setting(home, missing,
                                                                                           named_by):
    # The daemon started in a user's session that lacks one of the folder settings (or all): its own
    # library then lies below the home folder, and the script's still takes the records.
    names, place = _OWN_LIBRARIES[named_by]
    script = home.parent / "keeps_its_own_library.py"
    script.write_text(_KEEPS_ITS_OWN_LIBRARY.format(names=names))
    home.mkdir()
    settings = folder_settings(home.parent / "session", missing)
    extension = Extension(home, {**{name: settings.get(name) for name in USER_FOLDERS}, "HOME": str(home)})
    try:
        extension.scan_script(script)
    finally:
        extension.close()
    assert _project_names(script.parent / place) == ["kept apart"]
    daemons = user_folder("XDG_DATA_HOME", settings, home) / "ovix_vantrel" / "ovix_vantrel_core.db"
    assert not daemons.exists() or _project_names(daemons) == []


# --------------------------------------------------------------------------- the daemon's files damaged

def _overwrite(database: Path) -> None:
    database.write_bytes(b"written over by another program " * 512)


def _truncate(database: Path) -> None:
    with open(database, "r+b") as file:
        file.truncate(os.path.getsize(database) // 2 + 100)


def _folder_in_its_place(database: Path) -> None:
    database.unlink()
    database.mkdir()


def _unreadable_history(database: Path) -> None:
    with sqlite3.connect(database) as connection:
        connection.execute("UPDATE test_logs SET result = '{cut short'")
    connection.close()


def _vanished_folder(database: Path) -> None:
    shutil.rmtree(database.parent)


def _move_away(database: Path) -> None:
    aside = database.with_name("damaged.db")
    os.replace(database, aside)


def _undo_history(database: Path) -> None:
    with sqlite3.connect(database) as connection:
        connection.execute("DELETE FROM test_logs")
    connection.close()


_FAULTS = {
    # name: (what is done, what the replies name, what undoes it)
    "overwritten": (_overwrite, "is not a database", _move_away),
    "truncated": (_truncate, "malformed", _move_away),
    "a folder in its place": (_folder_in_its_place, "a folder is in its place", _move_away),
    "unreadable history": (_unreadable_history, "cannot be read", _undo_history),
    "vanished data folder": (_vanished_folder, "no longer exists", lambda database: database.parent.mkdir()),
}


def _own(home: Path, user: str) -> None:
    # What the test made or mended as root is the ordinary user's, as the daemon's own files would be.
    if user == "an ordinary user":
        for path in (home, *home.rglob("*")):
            os.chown(path, 65534, 65534)


def _no_statement(text: str) -> bool:
    return not any(word in text for word in ("SELECT", "INSERT", "[parameters", "[SQL", "sqlalche.me"))


# Damaged at start too where that is another case: a history is read alike whenever it was written, and a
# data folder missing at start is made.
_WHEN = [(fault, False) for fault in _FAULTS] + [(fault, True) for fault in ("overwritten", "truncated",
                                                                            "a folder in its place")]


@pytest.mark.parametrize("fault, at_start", _WHEN, ids=[f"{fault}-{'at start' if at_start else 'while it runs'}"
                                                        for fault, at_start in _WHEN])
@pytest.mark.parametrize("user", ["this user", "an ordinary user"])
def test_a_damaged_engine_database_is_named_and_the_daemon_serves_again_once_it_is_mended(home, user, fault, at_start):
    damage, named, mend = _FAULTS[fault]
    script = write_drift_script(home.parent, "drift_pipeline.py")
    database = home / "data" / "ovix_vantrel" / "ovix_vantrel_engine.db"
    home.mkdir()
    if at_start:
        extension = _start(home, user, {})
        assert extension.request({"action": "get_logs"})["type"] == "test_logs"  # made by a first daemon
        extension.close()
        damage(database)
    extension = _start(home, user, {})  # which hands the ordinary user what was made
    try:
        records = extension.scan_script(script)
        record = next(record for record in records if record["ovix_api"] == "ovix.z_score")
        if not at_start:
            assert extension.run_recommended(script, record)["type"] == "test_result"
            damage(database)
            _own(home, user)
        replies = [extension.request({"action": "get_logs", "query_args": {}})]
        ran = extension.run_recommended(script, record)
        if fault == "unreadable history":
            assert ran["type"] == "test_result", ran  # a log is stored still; only reading them fails
        else:
            replies.append(ran)
        for reply in replies:
            text = json.dumps(reply)
            assert reply["type"] in ("get_logs_failure", "test_failure"), reply
            assert str(database) in text and named in text and _no_statement(text), reply
        mend(database)
        _own(home, user)
        ran = extension.run_recommended(script, record)
        assert ran["type"] == "test_result", ran
        logs = extension.request({"action": "get_logs", "query_args": {"run_id": ran["result"]["run_id"]}})
        assert [log["test_name"] for log in logs["result"]] == ["z_score"], logs
    finally:
        extension.close()
