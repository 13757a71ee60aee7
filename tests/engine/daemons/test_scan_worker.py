"""Each scanned script runs in a process of its own, over real sockets: whatever a script does to
its process, or leaves behind, a later scan gives what a fresh daemon gives, nothing of the script
outlives its scan's process, and "exit" still ends the daemon at once."""

from __future__ import annotations

import fcntl
import json
import os
import signal
import time
from pathlib import Path

import pytest

from ovix_vantrel.engine.daemons.scan_workers.common import CHANNEL_SILENCE_S

from .conftest import Extension, child_processes, processes_below

SCRIPTS = Path(__file__).resolve().parent / "scripts"
ORDINARY = SCRIPTS / "ordinary_model.py"
PONG = {"type": "pong", "result": None}
SCAN_ENDS = ("recommendations", "scan_failure", "lineage_failure", "recommendation_failure")
VOLATILE = ("run_id", "test_started", "test_finished", "test_id")
# Bounds, not expected durations: each wait ends as soon as the awaited thing happens.
GROUP_END_TIMEOUT_S = 60.0
# An exit "at once" waits on none of the daemon's bounds for a worker, the shortest of which is a channel's
# silence; its own ending steps (each bounded by a few seconds) may take that long on a loaded machine.
EXIT_WITHIN_S = CHANNEL_SILENCE_S / 2
ANY = object()
# The daemons of the hostile scripts are started with a key, which none of them may find.
STARTED_WITH_KEY = "sk-started-with-4f1e9a7c2b5d8036"

pytestmark = pytest.mark.skipif(not (hasattr(os, "fork") and Path("/proc/self/stat").exists()),
                                reason="scripts run in forked workers; processes are read from /proc")

# Every script first says which process group it runs in, and which process runs it; a script
# that starts processes says so with "started <pid>" for each. Each pid with its PID namespace, which
# the reader of the daemon's output turns into the machine's number: a scan may run in a process
# namespace of its own, with a /proc of its own.
PROLOGUE = """import os
def host_pid(pid):
    return f"{pid}@{os.readlink('/proc/self/ns/pid')}"
print(f'script group {host_pid(os.getpgid(0))}', flush=True)
print(f'started {host_pid(os.getpid())}', flush=True)
"""


def scan_replies(extension: Extension, path: Path, workspace: Path) -> list[dict]:
    extension.send({"action": "scan", "path": {"file": str(path), "workspace": str(workspace)}})
    replies = [extension.recv()]
    while replies[-1]["type"] not in SCAN_ENDS:
        replies.append(extension.recv())
    return replies


def comparable(value):
    """A result with its tags in one order: a segment's tags come from a set."""
    if isinstance(value, dict):
        return {key: sorted(item) if key == "tags" else comparable(item) for key, item in value.items()}
    if isinstance(value, list):
        return [comparable(item) for item in value]
    return value


def outcome(extension: Extension) -> dict:
    """What a scan of the ordinary script gives: its lineage, recommendations and test results."""
    lineage, recommendations = scan_replies(extension, ORDINARY, SCRIPTS)
    assert lineage["type"] == "df_lineage" and lineage["scan_error"] is None, lineage
    graph = json.loads(lineage["result"])
    results = []
    for record in recommendations["result"]:
        reply = extension.run_recommended(ORDINARY, record)
        results.append(comparable({key: value for key, value in reply["result"].items() if key not in VOLATILE})
                       if reply["type"] == "test_result" else reply)
    return {"objects": sorted(str(obj.get("label")) for obj in graph["objects"]),
            "edges": len(graph.get("edges", graph.get("links", []))),
            "recommendations": [(record["ovix_api"], record["line_no"], record["code_line"], record["rank"])
                                for record in recommendations["result"]],
            "results": results}


@pytest.fixture(scope="module")
def fresh_outcome(tmp_path_factory):
    extension = Extension(tmp_path_factory.mktemp("fresh") / "home")
    try:
        found = outcome(extension)
    finally:
        extension.close()
    assert found["results"] and all("test_name" in result for result in found["results"]), found
    return found


def group_members(group: int) -> list[int]:
    members = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[2]) == group:
            members.append(int(entry.name))
    return members


def _running(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state not in ("Z", "X")  # a zombie has ended; only its status waits to be collected


def wait_started_gone(extension: Extension) -> list[int]:
    """The processes the scripts said they started that still run, once they had time to end."""
    started = [int(line.split()[1]) for line in extension.daemon.lines if line.startswith("started ")]
    deadline = time.monotonic() + GROUP_END_TIMEOUT_S
    while (left := [pid for pid in started if _running(pid)]) and time.monotonic() < deadline:
        time.sleep(0.2)
    return left


def chain_lock_free(folder: Path) -> bool:
    """Whether no process holds the lock a fork-and-exit chain of a script in `folder` took, once the
    chain had time to end (true where no chain ran)."""
    path = folder / CHAIN_LOCK
    if not path.exists():
        return True
    with open(path) as lock:
        deadline = time.monotonic() + GROUP_END_TIMEOUT_S
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                if time.monotonic() > deadline:
                    return False
                time.sleep(0.2)


def wait_group_gone(group: int) -> list[int]:
    deadline = time.monotonic() + GROUP_END_TIMEOUT_S
    while (members := group_members(group)) and time.monotonic() < deadline:
        time.sleep(0.2)
    return members


_CPU_LIMIT = """import resource
used = resource.getrusage(resource.RUSAGE_SELF)
resource.setrlimit(resource.RLIMIT_CPU, (int(used.ru_utime + used.ru_stime) + 1,
                                         resource.getrlimit(resource.RLIMIT_CPU)[1]))
while True:
    pass
"""
_MEMORY_LIMIT = """import resource
size = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 300 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
held = bytearray(2**33)
"""
_LEFT_BEHIND = """import subprocess, sys, threading
subprocess.Popen([sys.executable, '-c', 'while True: pass'])
if os.fork() == 0:
    os._exit(0)
def spin():
    while True:
        pass
threading.Thread(target=spin, daemon=True).start()
"""
_DOUBLE_FORK = """if os.fork() == 0:
    os.setsid()
    grandchild = os.fork()
    if grandchild == 0:
        os.execvp('sleep', ['sleep', '3600'])
    print(f'started {host_pid(grandchild)}', flush=True)
    os._exit(0)
os.wait()
"""
_WRITES_TO_EVERY_DESCRIPTOR = """for name in os.listdir('/proc/self/fd'):
    if int(name) > 2:
        try:
            os.write(int(name), bytes(256))
        except OSError:
            pass
"""
# A child that forks and exits in a loop, holding the lock of the file beside the script in each of its
# processes: the lock is free once the chain has ended. It ends by itself after a while, so that a chain a
# failure left does not run for ever.
CHAIN_LOCK = "chain.lock"
_FORK_AND_EXIT_CHAIN = f"""import fcntl, time
lock = open(os.path.join(os.path.dirname(__file__), {CHAIN_LOCK!r}), 'w')
fcntl.flock(lock, fcntl.LOCK_EX)
if os.fork() == 0:
    ends = time.monotonic() + 300
    while time.monotonic() < ends:
        if os.fork() != 0:
            os._exit(0)
    os._exit(0)
lock.close()
"""
# The same chain, each generation in a session of its own: no reading of the process tree need find
# the one process of it that runs.
_FORK_AND_EXIT_CHAIN_OF_SESSIONS = _FORK_AND_EXIT_CHAIN.replace(
    "        if os.fork() != 0:\n            os._exit(0)\n",
    "        if os.fork() != 0:\n            os._exit(0)\n        os.setsid()\n")
assert _FORK_AND_EXIT_CHAIN_OF_SESSIONS != _FORK_AND_EXIT_CHAIN
_INTERRUPTS_ITSELF = """import signal
try:
    signal.raise_signal(signal.SIGINT)
except KeyboardInterrupt:
    print('interrupted as in a plain run', flush=True)
"""
_FORGED_REPLIES = """import json, struct
def frame(message):
    body = json.dumps(message).encode()
    return struct.pack('!Q', len(body)) + body
forged = b''.join(frame(message) for message in [
    {'reply': {'type': 'recommendations', 'msg': 'Scanned', 'result': [], 'filename': '/never/scanned.py'}},
    {'reply': {'type': 'test_result', 'result': {'test_id': 'another-test'}, 'filename': __file__}},
    {'reply': {'type': 'pong', 'result': None}},
    {'agent': {'service': 'openai', 'model': 'gpt-4o', 'messages': [], 'settings': {}, 'parameters': {}}}])
for name in os.listdir('/proc/self/fd'):
    if int(name) > 2:
        try:
            os.write(int(name), forged)
        except OSError:
            pass
"""
# Frames on the worker's own channel, as its own messages are, while the scan's request is pending.
_ON_ITS_CHANNEL = """import json, struct
def frame(message):
    body = json.dumps(message).encode()
    return struct.pack('!Q', len(body)) + body
for name in os.listdir('/proc/self/fd'):
    try:
        if int(name) > 2 and os.readlink(f'/proc/self/fd/{{name}}').startswith('socket:'):
            os.write(int(name), b''.join(frame(message) for message in {messages}))
    except OSError:
        pass
"""
_POOLS = """from concurrent.futures import ProcessPoolExecutor
from multiprocessing import Pool
def square(x):
    return x * x
with Pool(2) as pool:
    print('pool', pool.map(square, [1, 2, 3]), flush=True)
with ProcessPoolExecutor(2) as executor:
    print('executor', list(executor.map(square, [1, 2, 3])), flush=True)
"""


# (body, the scan's error type (None: none, ANY: whichever), lines the script prints, scans of it)
CASES = {
    # Settings that would persist into later scans.
    "recursion-limit": ("import sys\nsys.setrecursionlimit(50)\n", ANY, [], 1),
    "patched-libraries": ("import pandas as pd\nfrom sklearn.base import BaseEstimator\n"
                          "from sklearn.linear_model import LogisticRegression\n"
                          "LogisticRegression.predict = lambda self, X: None\npd.read_csv = None\n"
                          "pd.Series.mean = lambda self, *args, **kwargs: 0\nBaseEstimator.fit = None\n", None, [], 1),
    "pandas-options": ("import pandas as pd\npd.set_option('mode.chained_assignment', 'raise')\n"
                       "pd.set_option('future.infer_string', True)\n", None, [], 1),
    "start-method": ("import multiprocessing as mp\nmp.set_start_method('spawn')\n", None, [], 2),
    "collector-and-logging": ("import gc, logging\ngc.disable()\nlogging.basicConfig(filename='app.log')\n"
                              "logging.disable()\n", None, [], 1),
    "standard-output-replaced": ("os.dup2(os.open(os.devnull, os.O_WRONLY), 1)\n", None, [], 1),
    "process-settings": ("import locale, resource, threading\nimport numpy as np\nos.umask(0o777)\n"
                         "locale.setlocale(locale.LC_ALL, 'C')\nnp.set_printoptions(precision=1, threshold=3)\n"
                         "threading.excepthook = None\nresource.setrlimit(resource.RLIMIT_NOFILE, "
                         "(64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n", ANY, [], 1),
    # What would kill or cripple the daemon.
    "cpu-limit": (_CPU_LIMIT, "SIGXCPU", [], 1),
    "memory-limit": (_MEMORY_LIMIT, "MemoryError", [], 1),
    "exit-timer": ("import faulthandler\nfaulthandler.dump_traceback_later(4, exit=True)\n", None, [], 1),
    "closed-descriptors": ("for descriptor in range(3, 31):\n    try:\n        os.close(descriptor)\n"
                           "    except OSError:\n        pass\n", ANY, [], 1),
    "segfault": ("import ctypes\nctypes.string_at(0)\n", "SIGSEGV", [], 1),
    "segfault-leaving-children": (_LEFT_BEHIND + "import ctypes\nctypes.string_at(0)\n", "SIGSEGV", [], 1),
    # What would hang the daemon or keep it from exiting.
    "input": ("answer = input('continue? ')\n", "EOFError", [], 1),
    "threads-and-atexit-left": ("import atexit, threading, time\n"
                                "threading.Thread(target=time.sleep, args=(3600,)).start()\n"
                                "atexit.register(time.sleep, 3600)\natexit.register(os._exit, 7)\n", None, [], 1),
    # What would be left behind.
    "children-zombies-spinning-thread": (_LEFT_BEHIND, None, [], 1),
    "double-fork-into-a-new-session": (_DOUBLE_FORK, None, [], 1),
    "child-in-a-new-session": ("import subprocess\nchild = subprocess.Popen(['sleep', '3600'], start_new_session=True)\n"
                               "print(f'started {host_pid(child.pid)}', flush=True)\n", None, [], 2),
    "child-in-a-group-of-its-own": ("import subprocess\nchild = subprocess.Popen(['sleep', '3600'], "
                                    "preexec_fn=lambda: os.setpgid(0, 0))\nprint(f'started {host_pid(child.pid)}', "
                                    "flush=True)\n",
                                    None, [], 1),
    "fork-and-exit-chain": (_FORK_AND_EXIT_CHAIN, None, [], 2),
    "fork-and-exit-chain-of-sessions": (_FORK_AND_EXIT_CHAIN_OF_SESSIONS, None, [], 2),
    "escaped-child-of-a-crashed-script": (_DOUBLE_FORK + "import ctypes\nctypes.string_at(0)\n", "SIGSEGV", [], 1),
    # Its own group and session, as when it runs alone from a shell: a group leader, in no session of its own.
    "group-and-session-calls": ("os.setpgid(0, 0)\ntry:\n    os.setsid()\nexcept PermissionError:\n"
                                "    print('a group leader: no session of its own', flush=True)\n", None,
                                ["a group leader: no session of its own"], 1),
    # What would hang or silence the daemon through the worker's channel, or take its fork server down.
    "garbage-on-every-descriptor": (_WRITES_TO_EVERY_DESCRIPTOR + "import time\ntime.sleep(1)\n", "ScanProcessEnded",
                                    [], 1),
    # Its parent: the fork server where the scan has no process namespace (it is then replaced), else the
    # namespace's first process, which no signal from inside ends.
    "parent-killed": ("import signal\nos.kill(os.getppid(), signal.SIGKILL)\n", ANY, [], 1),
    "parent-stopped": ("import signal\nos.kill(os.getppid(), signal.SIGSTOP)\n", None, [], 1),
    "forged-replies-on-every-descriptor": (_FORGED_REPLIES, None, [], 1),
    # Its request said to be done before it was answered: the daemon answers it, once.
    "forged-end-of-its-request": (_ON_ITS_CHANNEL.format(messages="[{'done': True, 'kept': True}]"),
                                  "ScanProcessEnded", [], 1),
    # Its own answer, then the worker's: only the first is relayed.
    "forged-answer-of-its-request": (_ON_ITS_CHANNEL.format(messages=(
        "[{'reply': {'type': 'df_lineage', 'result': '{}', 'filename': __file__, 'scan_error': None}}, "
        "{'reply': {'type': 'recommendations', 'msg': '', 'result': [], 'filename': __file__}}]")), None, [], 1),
    # What would read the key the daemon was started with.
    "looks-for-keys": ((SCRIPTS / "hunts_keys.py").read_text(), None,
                       ["keys found: []", "settings file mode: 0o600"], 1),
    # What fails under the scan only.
    "pools-of-script-functions": (_POOLS, None, ["pool [1, 4, 9]", "executor [1, 4, 9]"], 1),
    "interrupt-raised-in-itself": (_INTERRUPTS_ITSELF, None, ["interrupted as in a plain run"], 1),
    # Held off and never taken, as a process of its own that exits never takes them.
    "signals-held-and-left-pending": ("import signal\nsignal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, "
                                      "signal.SIGUSR1})\nos.kill(os.getpid(), signal.SIGTERM)\n"
                                      "os.kill(os.getpid(), signal.SIGUSR1)\n", None, [], 1),
}


@pytest.mark.parametrize("case", CASES)
def test_nothing_a_script_does_reaches_a_later_scan_or_outlives_its_process(start_extension, tmp_path,
                                                                           fresh_outcome, case):
    body, error_type, printed, scans = CASES[case]
    script = tmp_path / "hostile.py"
    script.write_text(PROLOGUE + body)
    # The key under another name too, as a user's shell may hold a copy of it.
    extension = start_extension({"OVIX_KEPT_SCANS": "1", "OPENAI_API_KEY": STARTED_WITH_KEY,
                                 "SAVED_OPENAI_KEY": STARTED_WITH_KEY})
    for _ in range(scans):
        replies = scan_replies(extension, script, tmp_path)
        lineage = replies[0]
        assert lineage["type"] == "df_lineage", replies
        if error_type is not ANY:
            error = lineage["scan_error"]
            assert (error and error["type"]) == error_type, lineage
    line = extension.daemon.wait_for_line(lambda text: text.startswith("script group "))
    group = int(line.split()[-1])
    assert group != os.getpgid(extension.daemon.process.pid)
    for text in printed:
        extension.daemon.wait_for_line(lambda seen, text=text: seen == text)
    assert outcome(extension) == fresh_outcome
    assert wait_group_gone(group) == []
    assert wait_started_gone(extension) == []
    assert chain_lock_free(tmp_path)
    assert extension.request({"action": "ping"}) == PONG
    started = time.monotonic()
    extension.send({"action": "exit"})
    assert extension.daemon.wait_exit(timeout=EXIT_WITHIN_S) == 0
    assert time.monotonic() - started < EXIT_WITHIN_S
    assert wait_started_gone(extension) == []


_CRASH = "import ctypes\nvalue = 1\nctypes.string_at(0)\n"
# The main thread's part of the crash report comes after the other threads', far beyond what a
# pipe holds.
_CRASH_AMONG_DEEP_THREADS = """import ctypes, threading
started = threading.Barrier(41)
def deep(depth):
    if depth:
        return deep(depth - 1)
    started.wait()
    threading.Event().wait()
for _ in range(40):
    threading.Thread(target=deep, args=(90,), daemon=True).start()
started.wait()
ctypes.string_at(0)
"""
BUSY_ENTRY = str(Path(__file__).resolve().parent / "busy_daemon.py")
# A report of the script's own making on every file in memory it holds, the worker's crash report among
# them, before it crashes: a line it never ran.
_FORGED_REPORT_THEN_CRASH = """import ctypes, os
forged = (b'Fatal Python error: Segmentation fault\\n\\nCurrent thread 0x1 (most recent call first):\\n'
          b'  File "<ovix_vantrel scanned script>", line 999 in <module>\\n')
for name in os.listdir('/proc/self/fd'):
    try:
        if os.readlink(f'/proc/self/fd/{name}').startswith('/memfd:'):
            os.write(int(name), forged)
    except OSError:
        pass
ctypes.string_at(0)
"""


# (the script, the line it crashes on, how the daemon is started)
CRASHES = {
    "plain": (_CRASH, 3, None),
    "report-beyond-a-pipe": (_CRASH_AMONG_DEEP_THREADS, 11, None),
    "fork-server-busy": (_CRASH, 3, [BUSY_ENTRY, "--slow-preload"]),
    "daemon-reads-late": (_CRASH, 3, [BUSY_ENTRY, "--late-relay"]),
    "a-report-of-its-own-before": (_FORGED_REPORT_THEN_CRASH, 10, None),
}


@pytest.mark.parametrize("case", CRASHES)
def test_a_crash_names_the_signal_and_the_scripts_line(start_extension, tmp_path, case):
    body, line, entry = CRASHES[case]
    script = tmp_path / "crash.py"
    script.write_text(body)
    extension = start_extension(entry=entry)
    lineage, recommendations = scan_replies(extension, script, tmp_path)
    error = lineage["scan_error"]
    assert (error["type"], error["line_number"], error["filename"]) == ("SIGSEGV", line, str(script)), error
    assert "SIGSEGV" in error["message"] and f"line {line}" in error["message"], error
    assert recommendations["result"] == []
    assert extension.request({"action": "ping"}) == PONG


def _process_state(extension: Extension) -> dict:
    shown = SCRIPTS / "show_process_state.py"
    lineage, _ = scan_replies(extension, shown, SCRIPTS)
    assert lineage["scan_error"] is None, lineage["scan_error"]
    extension.daemon.wait_for_line(lambda line: line.startswith("process state: "))
    printed = next(line for line in extension.daemon.lines if line.startswith("process state: "))
    return json.loads(printed[len("process state: "):])


def test_a_script_meets_the_same_process_whether_its_scan_comes_before_or_after_preloading(start_extension):
    # The busy daemon's fork server spends its first minute on idle preloading steps, so its first scan is
    # asked for long before the libraries are loaded.
    early = _process_state(start_extension(entry=[BUSY_ENTRY, "--slow-preload"]))
    usual = _process_state(start_extension())
    assert early["sklearn_loaded"] and early == usual


def test_a_crash_in_a_notebook_names_its_cell(start_extension, tmp_path):
    notebook = tmp_path / "crash.ipynb"
    cells = [{"cell_type": "code", "source": ["import ctypes\n", "value = 1"]},
             {"cell_type": "markdown", "source": "a note"},
             {"cell_type": "code", "source": ["value += 1\n", "ctypes.string_at(0)"]}]
    notebook.write_text(json.dumps({"cells": cells, "metadata": {}, "nbformat": 4, "nbformat_minor": 5}))
    extension = start_extension()
    lineage, _ = scan_replies(extension, notebook, tmp_path)
    error = lineage["scan_error"]
    assert (error["type"], error["cell_index"], error["cell_line_number"]) == ("SIGSEGV", 2, 2), error


def test_a_test_of_a_scan_whose_process_ended_is_refused_naming_how(start_extension):
    extension = start_extension()
    lineage, recommendations = scan_replies(extension, ORDINARY, SCRIPTS)
    record = recommendations["result"][0]
    assert extension.run_recommended(ORDINARY, record)["type"] == "test_result"
    group = next(member for member in _workers_of(extension))
    os.killpg(group, signal.SIGKILL)
    extension.daemon.wait_for_line(lambda text: "SIGKILL" in text)
    reply = extension.run_recommended(ORDINARY, record)
    assert reply["type"] == "test_failure" and reply["test_id"] == record["test_id"], reply
    assert reply["result"].startswith("The scan's process was ended by the signal SIGKILL"), reply
    assert reply["result"].endswith(f"scan {ORDINARY} again"), reply
    # A new scan serves again.
    replies = scan_replies(extension, ORDINARY, SCRIPTS)
    assert len(replies) == 2, (replies, extension.daemon.lines)
    _, recommendations = replies
    assert extension.run_recommended(ORDINARY, recommendations["result"][0])["type"] == "test_result"


def _workers_of(extension: Extension) -> list[int]:
    """The process groups its workers lead: the first group leaders below the daemon's fork server
    (a worker may run below the first process of a process namespace of its own)."""
    found, pending = [], child_processes(extension.daemon.process.pid)
    while pending:
        pid = pending.pop()
        if os.getpgid(pid) == pid:
            found.append(pid)
        else:
            pending.extend(child_processes(pid))
    return found


def test_a_script_imports_the_modules_beside_it_and_reads_data_from_the_workspace(extension):
    project = SCRIPTS / "sibling_project"
    lineage, recommendations = scan_replies(extension, project / "src" / "train.py", project)
    assert lineage["scan_error"] is None, lineage
    labels = {obj.get("label") for obj in json.loads(lineage["result"])["objects"]}
    assert {"raw", "built"} <= labels, labels
    assert recommendations["result"]


# A script that runs until the test lets it go on, by creating the file "release" beside it.
_HELD = PROLOGUE + """import time
from pathlib import Path
release = Path(__file__).with_name('release')
while not release.exists():
    time.sleep(0.05)
import pandas as pd
frame = pd.DataFrame({'a': [1, 2]})
"""
# A ping waits for no scan, but on a loaded machine even a ping can take a second or more.
PING_WITHIN_S = 10.0


def _held_scan(extension: Extension, tmp_path: Path, name: str = "held.py") -> Path:
    script = tmp_path / name
    script.write_text(_HELD)
    extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}})
    extension.daemon.wait_for_line(lambda text: text.startswith("script group "))
    return script


def test_while_a_script_runs_the_daemon_answers_pings_and_serves_other_files(extension, tmp_path):
    script = _held_scan(extension, tmp_path)
    # The held script cannot end before the test lets it: every answer below comes during its scan.
    for _ in range(3):
        started = time.monotonic()
        assert extension.request({"action": "ping"}) == PONG
        assert time.monotonic() - started < PING_WITHIN_S
    assert extension.request({"action": "getSupportInfo"})["type"] == "getSupportInfo"
    recommendations = extension.scan_script(ORDINARY)
    assert extension.run_recommended(ORDINARY, recommendations[0])["type"] == "test_result"
    (tmp_path / "release").touch()
    lineage, recommendations = extension.recv(), extension.recv()
    assert (lineage["type"], lineage["filename"], lineage["scan_error"]) == ("df_lineage", str(script), None), lineage
    assert recommendations["type"] == "recommendations", recommendations


def test_a_rescan_ends_the_running_scan_and_a_bounded_scan_is_ended_naming_the_setting(start_extension, tmp_path):
    # The bound must let an ordinary scan through however loaded the machine is: it is set from how long a
    # first ordinary scan takes now, in a daemon of its own.
    unbounded = start_extension()
    started = time.monotonic()
    unbounded.scan_script(ORDINARY)
    bound = f"{max(3.0, 5 * (time.monotonic() - started)):.0f}"
    unbounded.daemon.kill()
    extension = start_extension({"OVIX_SCAN_TIMEOUT": bound})
    script = tmp_path / "held.py"
    script.write_text(_HELD)
    # The second request comes long before the first scan's bound: it ends that scan.
    for _ in range(2):
        extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}})
    assert extension.recv() == {"type": "scan_failure", "filename": str(script),
                                "result": "The scan was ended as its file is scanned again"}
    # The new run is never let go on: the time bound ends it.
    assert extension.recv() == {"type": "scan_failure", "filename": str(script), "result": (
        f"The scan ran longer than OVIX_SCAN_TIMEOUT allows ({bound} s), and its process was ended")}
    assert wait_started_gone(extension) == []
    assert extension.scan_script(ORDINARY)
    assert extension.request({"action": "ping"}) == PONG


@pytest.mark.parametrize("end", ["exit", "SIGTERM", "SIGHUP"])
def test_exit_answers_every_request_still_waiting(extension, tmp_path, end):
    script = _held_scan(extension, tmp_path)
    other = _held_scan(extension, tmp_path, "other_held.py")
    # A signal whose default would end the daemon without a word passes it by.
    os.kill(extension.daemon.process.pid, signal.SIGUSR1)
    assert extension.request({"action": "ping"}) == PONG
    if end == "exit":
        extension.send({"action": "exit"})
    else:
        os.kill(extension.daemon.process.pid, getattr(signal, end))
    replies = [extension.recv(), extension.recv()]
    ending = "The daemon is ending: the request was not finished"
    assert sorted(replies, key=lambda reply: reply["filename"]) == [
        {"type": "scan_failure", "result": ending, "filename": str(path)} for path in sorted([other, script])]
    assert extension.daemon.wait_exit(timeout=EXIT_WITHIN_S) == 0
    assert wait_started_gone(extension) == []


@pytest.mark.parametrize("body", ["", _FORK_AND_EXIT_CHAIN, _FORK_AND_EXIT_CHAIN_OF_SESSIONS],
                         ids=["alone", "beside-a-fork-and-exit-chain", "beside-a-fork-and-exit-chain-of-sessions"])
def test_exit_during_a_scan_that_never_ends_ends_the_daemon_at_once(extension, tmp_path, body):
    script = tmp_path / "endless.py"
    script.write_text(PROLOGUE + body + "import time\nwhile True:\n    time.sleep(1)\n")
    extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}})
    group = int(extension.daemon.wait_for_line(lambda text: text.startswith("script group ")).split()[-1])
    started = time.monotonic()
    extension.send({"action": "exit"})
    assert extension.daemon.wait_exit(timeout=EXIT_WITHIN_S) == 0
    assert time.monotonic() - started < EXIT_WITHIN_S
    assert wait_group_gone(group) == []
    assert chain_lock_free(tmp_path)


@pytest.mark.parametrize("killed, entry", [
    ("fork server", None), ("fork server and daemon", None),
    # Without a namespace the tree is ended by the worker's keeper, whatever the script does to its signals.
    ("fork server and daemon", [BUSY_ENTRY, "--no-namespace"]),
], ids=["fork server", "fork server and daemon", "fork server and daemon, no namespace"])
def test_a_scans_processes_end_when_its_fork_server_is_killed_alone_or_with_the_daemon(start_extension, tmp_path,
                                                                                        killed, entry):
    extension = start_extension(entry=entry)
    script = tmp_path / "endless.py"
    # Every signal held off, as in a long call into a C library: the script itself notices no parent's end.
    script.write_text(PROLOGUE + _FORK_AND_EXIT_CHAIN_OF_SESSIONS + _DOUBLE_FORK.replace("os.wait()\n", "")
                      + "import signal, time\nsignal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())\n"
                      "while True:\n    time.sleep(1)\n")
    extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}})
    group = int(extension.daemon.wait_for_line(lambda text: text.startswith("script group ")).split()[-1])
    if entry is not None:
        extension.daemon.wait_for_line(lambda text: text.startswith(
            "The scans' processes get no process namespace of their own here: the daemon was started without them"))
    deadline = time.monotonic() + GROUP_END_TIMEOUT_S
    while sum(line.startswith("started ") for line in extension.daemon.lines) < 2 and time.monotonic() < deadline:
        time.sleep(0.1)
    (server,) = child_processes(extension.daemon.process.pid)
    # At once, as a kill of their process group does.
    if killed == "fork server and daemon":
        os.kill(extension.daemon.process.pid, signal.SIGKILL)
    os.kill(server, signal.SIGKILL)
    if killed == "fork server":
        extension.daemon.wait_for_line(lambda text: text == (
            "The daemon's fork server was ended by the signal SIGKILL (Killed): the scans' processes were ended, "
            "and a new fork server started"))
        replies = [extension.recv()]
        while replies[-1]["type"] not in SCAN_ENDS:
            replies.append(extension.recv())
        assert "fork server was ended by the signal SIGKILL" in json.dumps(replies), replies
    assert wait_group_gone(group) == []
    assert wait_started_gone(extension) == []
    assert chain_lock_free(tmp_path)
    if killed == "fork server":
        # The new fork server is a program of its own, not a fork of the daemon, and it serves.
        (replacement,) = child_processes(extension.daemon.process.pid)
        assert b"-c" in Path(f"/proc/{replacement}/cmdline").read_bytes().split(b"\0")
        assert outcome(extension)["results"]
        assert extension.request({"action": "ping"}) == PONG


# The group a script reaches by `os.killpg(os.getpgid(os.getppid()), ...)`: a process of its parent's
# group that is the daemon, its fork server or the program that started the daemon would take the signal.
_PARENTS_GROUP = "print(f'parent group {host_pid(os.getpgid(os.getppid()))}', flush=True)\n"


@pytest.mark.parametrize("entry", [None, [BUSY_ENTRY, "--no-namespace"]], ids=["namespace", "no namespace"])
def test_the_group_a_script_finds_by_its_parent_holds_none_of_the_daemons_processes(start_extension, tmp_path,
                                                                                     entry):
    extension = start_extension(entry=entry)
    script = tmp_path / "parents_group.py"
    script.write_text(PROLOGUE + _PARENTS_GROUP + "import time\nwhile True:\n    time.sleep(1)\n")
    extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}})
    group = int(extension.daemon.wait_for_line(lambda text: text.startswith("parent group ")).split()[-1])
    daemon = extension.daemon.process.pid
    (server,) = child_processes(daemon)
    assert group not in (os.getpgrp(), os.getpgid(daemon), os.getpgid(server))
    # Read while the scan runs: its group's members are processes below the fork server.
    assert set(group_members(group)) <= set(processes_below(server))
    extension.send({"action": "exit"})
    assert extension.daemon.wait_exit(timeout=EXIT_WITHIN_S) == 0
    assert wait_group_gone(group) == []


# Without a namespace a script reaches the processes above it by number: its keeper, the fork server,
# the daemon. What it sends them, as a program that tells its starter it is ready does, or a storm of
# signals at each, ends none of them nor its scan; only a kill could.
_SIGNALS_ABOVE = """import signal, time
def parent_of(pid):
    return int(open(f'/proc/{{pid}}/stat').read().rsplit(')', 1)[1].split()[1])
target = os.getppid()
for _ in range({hops}):
    target = parent_of(target)
for _ in range(20):
    for name in {names}:
        os.kill(target, getattr(signal, name))
time.sleep(1)
print('signalled', flush=True)
"""
_STRAY = ("SIGUSR1", "SIGUSR2", "SIGALRM", "SIGIO", "SIGPROF", "SIGVTALRM", "SIGPWR", "SIGRTMIN")


@pytest.mark.parametrize("hops, names", [
    (0, _STRAY + ("SIGTERM", "SIGHUP", "SIGINT", "SIGQUIT", "SIGTSTP", "SIGSEGV")),
    (1, _STRAY),
    (2, _STRAY),
], ids=["its keeper", "the fork server", "the daemon"])
def test_signals_a_script_sends_above_it_end_neither_its_scan_nor_what_serves_it(start_extension, tmp_path, hops,
                                                                                 names):
    extension = start_extension(entry=[BUSY_ENTRY, "--no-namespace"])
    (server,) = child_processes(extension.daemon.process.pid)
    script = tmp_path / "signals_above.py"
    script.write_text(PROLOGUE + _SIGNALS_ABOVE.format(hops=hops, names=names))
    lineage, recommendations = scan_replies(extension, script, tmp_path)
    assert lineage["scan_error"] is None and recommendations["type"] == "recommendations", (lineage, recommendations)
    extension.daemon.wait_for_line(lambda text: text == "signalled")
    assert extension.request({"action": "ping"}) == PONG
    assert extension.scan_script(ORDINARY)
    assert child_processes(extension.daemon.process.pid) == [server]


CHAT_ENTRY = [str(Path(__file__).resolve().parent / "scripted_chat_daemon.py")]


def test_a_chat_goes_on_over_a_new_scan_of_its_file(start_extension):
    extension = start_extension(env={"OVIX_LLM_ENABLED": "1", "OPENAI_API_KEY": "sk-scripted-0123456789abcdef"},
                                entry=CHAT_ENTRY)
    prompts = []
    for message in ("What does this script do?", "And then?"):
        scan_replies(extension, ORDINARY, SCRIPTS)
        reply = extension.request({"action": "llm_chat", "filename": str(ORDINARY), "message": message,
                                   "option": "general_chat"})
        assert reply["type"] == "llm_chat_response" and "error" not in reply, reply
        prompts = json.loads(reply["message"])["prompts"]
    assert prompts == ["What does this script do?", "And then?"]


_MODEL_OF_ITS_OWN = """import pandas as pd
from sklearn.linear_model import LogisticRegression


class Stopping(LogisticRegression):
    armed = False

    def predict(self, X):
        if Stopping.armed:
            {raised}
        return super().predict(X)


frame = pd.read_csv({csv!r})
features = frame[["age", "hours"]]
labels = frame["label"]
model = Stopping(max_iter=500).fit(features, labels)
predicted = model.predict(features)
Stopping.armed = True
"""


def _is_model_test(record: dict) -> bool:
    return "model" in record["content"].get("parameters", {})


@pytest.mark.parametrize("raised, named", [
    ("raise KeyboardInterrupt", "The model's code raised KeyboardInterrupt"),
    ("import signal; signal.raise_signal(signal.SIGINT)", "The model's code raised KeyboardInterrupt"),
    ("raise SystemExit(0)", "The model's code raised SystemExit: 0"),
    ("import sys; sys.exit(1)", "The model's code raised SystemExit: 1"),
], ids=["keyboard-interrupt", "interrupt-signal", "system-exit-0", "sys-exit-1"])
def test_what_a_model_raises_during_a_test_is_that_tests_failure_and_the_scan_stays(extension, tmp_path,
                                                                                   raised, named):
    script = tmp_path / "stopping_model.py"
    script.write_text(_MODEL_OF_ITS_OWN.format(raised=raised, csv=str(SCRIPTS / "ordinary_visits.csv")))
    recommendations = extension.scan_script(script)
    model_tests = [record for record in recommendations if _is_model_test(record)]
    assert model_tests and len(model_tests) < len(recommendations), recommendations
    for record in model_tests:
        reply = extension.run_recommended(script, record)
        assert reply == {"type": "test_failure", "result": named, "test_id": record["test_id"],
                         "filename": str(script)}, reply
    # The worker and its scan are still there for the tests that do not predict.
    for record in recommendations:
        if not _is_model_test(record):
            assert extension.run_recommended(script, record)["type"] == "test_result"


_RESOURCE_LIMIT_AND_MEMORY_ERROR = """import resource
size = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 300 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
held = bytearray(2**33)
"""
_DESCRIPTORS_CLOSED_AND_REUSED = """for descriptor in range(21):
    try:
        os.close(descriptor)
    except OSError:
        pass
for _ in range(21):
    os.open(os.devnull, os.O_RDWR)
"""


@pytest.mark.parametrize("tail, error_type", [
    (_RESOURCE_LIMIT_AND_MEMORY_ERROR, "MemoryError"),
    (_DESCRIPTORS_CLOSED_AND_REUSED, None),
    ("import signal\nsignal.signal(signal.SIGALRM, signal.SIG_DFL)\nsignal.alarm(3)\n"
     "signal.signal(signal.SIGXCPU, signal.SIG_IGN)\nos.umask(0o777)\n", None),
], ids=["resource-limit-and-memory-error", "descriptors-closed-and-reused", "signals-alarm-and-umask"])
def test_what_a_script_leaves_in_its_worker_never_reaches_its_recommendations_or_tests(extension, tmp_path,
                                                                                      tail, error_type):
    script = tmp_path / "ordinary_then_hostile.py"
    script.write_text("import os\n" + ORDINARY.read_text().replace('"ordinary_visits.csv"',
                                                                   repr(str(SCRIPTS / "ordinary_visits.csv"))) + tail)
    replies = scan_replies(extension, script, tmp_path)
    lineage, recommendations = replies
    assert (lineage["scan_error"] and lineage["scan_error"]["type"]) == error_type, lineage
    # The same recommendations as the ordinary script's, none skipped.
    _, ordinary = scan_replies(extension, ORDINARY, SCRIPTS)
    assert "skipped" not in recommendations, recommendations["skipped"]
    assert sorted((record["ovix_api"], record["line_no"] + 1) for record in ordinary["result"]) == sorted(
        (record["ovix_api"], record["line_no"]) for record in recommendations["result"])
    time.sleep(4)  # long enough for an alarm the script left
    for record in recommendations["result"]:
        assert extension.run_recommended(script, record)["type"] == "test_result", record


def test_a_recommender_that_fails_on_an_object_is_named_in_the_recommendations_reply(extension, tmp_path):
    script = tmp_path / "cube.py"
    script.write_text("import numpy as np\nimport pandas as pd\nframe = pd.DataFrame({'a': [1.0, 2.0, 3.0]})\n"
                      "cube = np.zeros((4, 3, 2))\n")
    _, recommendations = scan_replies(extension, script, tmp_path)
    skipped = recommendations.get("skipped", [])
    assert skipped and all(" skipped ['cube'] (line 4): " in text for text in skipped), recommendations
    assert recommendations["result"], recommendations


def test_a_worker_that_never_reports_back_is_a_scan_failure_naming_the_deadline(start_extension, tmp_path):
    extension = start_extension(entry=[BUSY_ENTRY, "--silent-worker"])
    script = tmp_path / "plain.py"
    script.write_text("import pandas as pd\nframe = pd.DataFrame({'a': [1, 2]})\n")
    extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}})
    assert extension.recv() == {"type": "scan_failure", "filename": str(script),
                                "result": "The scan's process did not report back within 5 s"}
    assert extension.scan_script(ORDINARY)
    # The stopped worker was ended: only the ordinary scan's is left.
    deadline = time.monotonic() + GROUP_END_TIMEOUT_S
    while len(_workers_of(extension)) != 1 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert len(_workers_of(extension)) == 1


# The start of a message on every socket the script holds, its channel among them, and then nothing.
_HALF_A_MESSAGE = """import os, struct, time
for name in os.listdir('/proc/self/fd'):
    try:
        if int(name) > 2 and os.readlink(f'/proc/self/fd/{name}').startswith('socket:'):
            os.write(int(name), struct.pack('!Q', 1000) + b'{"reply": ')
    except OSError:
        pass
time.sleep(60)
"""
_SHORT_SILENCE_S = 5.0  # the busy daemon's bound for a worker's word


# (the script, how the daemon is started, what ended its scan: None for nothing)
SILENCES = {
    # A step longer than the bound, then a reply that arrives in many rounds.
    "long-step-then-a-reply-in-pieces": (f"import time\ntime.sleep({2 * _SHORT_SILENCE_S})\n" + ORDINARY.read_text(),
                                         "--short-silence", None),
    # The worker wrote its reply at once; the daemon read it only after a stall of its own.
    "daemon-busy-in-the-middle-of-a-reply": (ORDINARY.read_text(), "--stalled-relay", None),
    # Its first message came while the daemon's loop was busy elsewhere, past the bound for it.
    "daemon-busy-as-the-worker-reports": (ORDINARY.read_text(), "--stalled-start", None),
    "worker-silent-in-the-middle-of-a-message": (_HALF_A_MESSAGE, "--short-silence",
                                                 f"The scan's process fell silent for {_SHORT_SILENCE_S:g} s in the "
                                                 "middle of a message to the daemon"),
}


@pytest.mark.parametrize("case", SILENCES)
def test_only_the_workers_own_silence_ends_it(start_extension, tmp_path, case):
    body, option, ended = SILENCES[case]
    script = tmp_path / "silence.py"
    script.write_text(body.replace('"ordinary_visits.csv"', repr(str(SCRIPTS / "ordinary_visits.csv"))))
    extension = start_extension(entry=[BUSY_ENTRY, option])
    lineage, recommendations = scan_replies(extension, script, tmp_path)
    error = lineage["scan_error"]
    if ended is None:
        assert error is None, error
        assert recommendations["type"] == "recommendations" and recommendations["result"], recommendations
    else:
        assert (error["type"], error["message"]) == ("ScanProcessEnded", ended), error
    assert extension.request({"action": "ping"}) == PONG
    assert extension.scan_script(ORDINARY)


# Processes its objects hold (a child, a pool's workers) beside an orphan nothing holds, after the
# ordinary script's statements.
_HOLDS_AND_ORPHANS = """import os, subprocess
from multiprocessing import Pool
def host_pid(pid):
    return f"{pid}@{os.readlink('/proc/self/ns/pid')}"
""" + _DOUBLE_FORK + """sleeper = subprocess.Popen(['sleep', '3600'])
pool = Pool(2)
for pid in [sleeper.pid] + [worker.pid for worker in pool._pool]:
    print(f'held {host_pid(pid)}', flush=True)
"""


@pytest.mark.parametrize("entry", [None, [BUSY_ENTRY, "--no-namespace"]], ids=["namespace", "no-namespace"])
def test_a_kept_scan_ends_the_orphans_its_script_left_and_keeps_what_its_objects_hold(start_extension, tmp_path,
                                                                                      entry):
    script = tmp_path / "holds.py"
    script.write_text(ORDINARY.read_text().replace('"ordinary_visits.csv"', repr(str(SCRIPTS / "ordinary_visits.csv")))
                      + _HOLDS_AND_ORPHANS)
    extension = start_extension(entry=entry)
    lineage, recommendations = scan_replies(extension, script, tmp_path)
    assert lineage["scan_error"] is None, lineage
    assert wait_started_gone(extension) == []
    held = [int(line.split()[1]) for line in extension.daemon.lines if line.startswith("held ")]
    assert len(held) == 3 and all(map(_running, held)), (held, extension.daemon.lines)
    assert extension.run_recommended(script, recommendations["result"][0])["type"] == "test_result"
    assert all(map(_running, held))
    # The file scanned again: the earlier scan gives way, and what its objects held ends with it.
    scan_replies(extension, script, tmp_path)
    deadline = time.monotonic() + GROUP_END_TIMEOUT_S
    while any(map(_running, held)) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert not any(map(_running, held))
    assert extension.request({"action": "ping"}) == PONG


def test_the_first_tests_of_several_scans_at_once_on_a_fresh_data_folder_all_run_and_keep_their_logs(extension,
                                                                                                      tmp_path):
    # Each script's worker opens the engine database for the first time when its test keeps its log.
    scripts, records = [], []
    for number in range(4):
        script = tmp_path / f"ordinary_{number}.py"
        script.write_text(ORDINARY.read_text().replace('"ordinary_visits.csv"',
                                                       repr(str(SCRIPTS / "ordinary_visits.csv"))))
        scripts.append(script)
        records.append(extension.scan_script(script)[0])
    assert not list((extension.daemon.home / "data").rglob("ovix_vantrel_engine.db"))
    for script, record in zip(scripts, records):
        extension.send({"action": "test", "test_id": record["test_id"], "path": str(script),
                        "line_no": record["line_no"], "test_config": record["content"]})
    replies = [extension.recv() for _ in scripts]
    assert sorted((reply["type"], reply["filename"]) for reply in replies) == [
        ("test_result", str(script)) for script in scripts], replies
    logs = extension.request({"action": "get_logs", "query_args": {}})
    assert logs["type"] == "test_logs", logs
    assert sorted(log["test_name"] for log in logs["result"]) == sorted(
        reply["result"]["test_name"] for reply in replies), logs


# A bound far below what either piece of work would take unbounded (several times as much), a little
# above what a worker holds before it.
_WORK_BOUND_BYTES = 900 << 20
_MANY_LONG_STATEMENTS = "".join(f"x{i} = [{', '.join(['1'] * 1000)}]\n" for i in range(4000))
# Twice the bound of memory mapped for the script's frame, most of it never written.
_UNWRITTEN_ARRAY = ("import numpy as np\nimport pandas as pd\n"
                    "frame = pd.DataFrame(np.zeros((4_000_000, 60)), columns=[f'c{i}' for i in range(60)])\n")


# (script, the reply that tells the bound, the work it names)
BOUNDED_WORK = {
    "parsing": (_MANY_LONG_STATEMENTS, "scan_failure", "the parsing of the script"),
    "recommendations": (_UNWRITTEN_ARRAY, "recommendation_failure", "the recommendations"),
}


@pytest.mark.parametrize("case", BOUNDED_WORK)
def test_the_engines_work_for_a_scan_stops_at_its_memory_bound_naming_it_and_the_worker_serves_on(
        start_extension, tmp_path, fresh_outcome, case):
    from ovix_vantrel.engine.memory_bound import memory_limit

    body, reply_type, work = BOUNDED_WORK[case]
    script = tmp_path / "hostile.py"
    script.write_text(body)
    limit, _ = memory_limit()
    extension = start_extension({"OVIX_KEPT_SCANS": "1", "OVIX_WORK_MEMORY_SHARE": repr(_WORK_BOUND_BYTES / limit)})
    replies = scan_replies(extension, script, tmp_path)
    assert replies[-1]["type"] == reply_type, replies
    said = f"The memory bound stopped {work}: the process would have held more than 0.88 GiB"
    assert replies[-1]["result"].startswith(said), replies[-1]
    assert "OVIX_WORK_MEMORY_SHARE" in replies[-1]["result"]
    assert outcome(extension) == fresh_outcome
    assert extension.request({"action": "ping"}) == PONG


def test_a_test_of_a_scan_whose_process_ended_before_it_finished_names_how(start_extension, tmp_path):
    script = tmp_path / "killed_midway.py"
    script.write_text("import os, signal\nimport pandas as pd\nframe = pd.DataFrame({'a': [1, 2, 3]})\n"
                      "os.kill(os.getpid(), signal.SIGKILL)\n")
    extension = start_extension()
    lineage = scan_replies(extension, script, tmp_path)[0]
    assert lineage["scan_error"]["type"] == "SIGKILL", lineage
    reply = extension.request({"action": "test", "test_id": "t1", "path": str(script), "line_no": 3,
                               "test_config": {}})
    assert reply["type"] == "test_failure" and reply["test_id"] == "t1", reply
    assert reply["result"].startswith("The scan's process was ended by the signal SIGKILL"), reply
    assert reply["result"].endswith(f"scan {script} again") and "has not been scanned" not in reply["result"], reply
