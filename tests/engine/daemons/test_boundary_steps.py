"""Where a step that keeps the scripts from the daemon cannot be taken, the daemon says so and runs no
script as if it had been: a key it cannot move out of reach, a fork server it cannot start."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from .conftest import as_ordinary_user_or_skip, child_processes, memory_holds

SCRIPTS = Path(__file__).resolve().parent / "scripts"
DAEMON_MODULE = "ovix_vantrel.engine.daemons.full.daemon"


# The daemon's first steps where its program cannot be started again (its folder no longer searchable,
# its interpreter moved away), then a fork as the first fork server's: the child shows its pid and
# waits, so that its environment block and memory are read from outside.
_CANNOT_START_AGAIN = """import os, sys
def refused(*args):
    raise PermissionError(13, "Permission denied")
os.execve = refused
from ovix_vantrel.engine.daemons import own_keys
if sys.argv[1] == "nor overwrite":
    own_keys._overwrite_c_environment = lambda values: False
own_keys.restart_without_keys()
held = own_keys.held_keys_descriptor()
child = os.fork()
if child == 0:
    print(os.getpid(), flush=True)
    sys.stdin.read()
    os._exit(0)
sys.stdin.read()
os.waitpid(child, 0)
print(own_keys.keys_in_reach(), flush=True)
print(sorted(own_keys.take_held_keys(held).items()), flush=True)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads other processes' memory from /proc")
@pytest.mark.parametrize("user", ["this user", "an ordinary user"])
def test_a_daemon_that_cannot_start_again_takes_the_key_out_of_what_it_forks_and_keeps_it(user):
    switch = as_ordinary_user_or_skip() if user == "an ordinary user" else []
    key = "sk-boundary-" + os.urandom(12).hex()
    probe = subprocess.Popen([*switch, sys.executable, "-c", _CANNOT_START_AGAIN, "overwrite"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "ANTHROPIC_API_KEY": key, "A_COPY_OF_IT": key,
                                  "AUTH_HEADER": f"x-api-key: {key}"}, cwd="/")
    try:
        child = int(probe.stdout.readline())
        environment = Path(f"/proc/{child}/environ").read_bytes()
        in_memory = memory_holds(child, [key.encode()])
        in_daemon = memory_holds(probe.pid, [key.encode()])
    finally:
        probe.stdin.close()
    assert probe.wait(timeout=120) == 0, probe.stderr.read()
    if in_memory is None:
        pytest.skip("the memory of another process cannot be read here")
    assert key.encode() not in environment
    assert (in_memory, in_daemon) == (False, False)
    assert probe.stdout.read().splitlines() == ["None", str([("ANTHROPIC_API_KEY", key)])]
    assert probe.stderr.read().count("The daemon could not start again without the keys in its environment "
                                        "([Errno 13] Permission denied): it took them out") == 1


def test_a_daemon_that_can_neither_start_again_nor_overwrite_the_key_says_why_and_keeps_none():
    probe = subprocess.run([sys.executable, "-c", _CANNOT_START_AGAIN, "nor overwrite"], input="", text=True,
                           capture_output=True, env={**os.environ, "OPENAI_API_KEY": "sk-boundary-0123456789"},
                           timeout=120, check=True)
    reason = probe.stdout.splitlines()[1]
    assert reason == ("the daemon could not start again without the provider keys in its environment ([Errno 13] "
                      "Permission denied), nor take them out of its own memory (the C library's environment cannot "
                      "be reached)")
    assert probe.stderr.count(f"The daemon runs no scan: {reason}") == 1


def _daemon_entry(code: str) -> list[str]:
    """An entry that runs `code` in the daemon's process before the daemon's module runs as its program."""
    return ["-c", f"{code}\nimport runpy\nrunpy.run_module({DAEMON_MODULE!r}, run_name='__main__', alter_sys=True)\n"]


def test_every_scan_of_a_daemon_that_cannot_take_its_key_out_of_reach_is_refused_naming_why(start_extension):
    extension = start_extension(
        env={"OPENAI_API_KEY": "sk-boundary-0123456789"},
        entry=_daemon_entry("import os\ndef refused(*args):\n    raise PermissionError(13, 'Permission denied')\n"
                            "os.execve = refused\nfrom ovix_vantrel.engine.daemons import own_keys\n"
                            "own_keys._overwrite_c_environment = lambda values: False\n"))
    script = SCRIPTS / "plain_arithmetic.py"
    for _ in range(2):
        reply = extension.request({"action": "scan", "path": {"file": str(script), "workspace": str(script.parent)}})
        assert reply["type"] == "scan_failure", reply
        assert reply["result"].startswith("The daemon runs no scan: the daemon could not start again without the "
                                          "provider keys in its environment ([Errno 13] Permission denied)"), reply
    # No process was forked to run one.
    assert child_processes(extension.daemon.process.pid) == []
    assert extension.daemon.stderr().count("The daemon runs no scan") == 1


def _movable_interpreter(folder: Path) -> Path:
    """This interpreter under a path of `folder`'s, which a test may move away as an upgrade of the
    environment does; a virtual environment's settings and libraries go with it."""
    (folder / "bin").mkdir(parents=True)
    interpreter = folder / "bin" / "python"
    interpreter.symlink_to(sys.executable)
    if sys.prefix != sys.base_prefix:
        (folder / "pyvenv.cfg").write_bytes((Path(sys.prefix) / "pyvenv.cfg").read_bytes())
        (folder / "lib").symlink_to(Path(sys.prefix) / "lib")
    return interpreter


def test_a_fork_server_that_cannot_be_started_refuses_each_scan_naming_why_until_it_can(start_extension, tmp_path):
    interpreter = _movable_interpreter(tmp_path / "environment")
    extension = start_extension(entry=["-c", "import os, sys\n"
                                       f"os.execv({str(interpreter)!r}, [{str(interpreter)!r}, '-m', "
                                       f"{DAEMON_MODULE!r}, *sys.argv[1:]])\n"])
    script = SCRIPTS / "plain_arithmetic.py"
    scan = {"action": "scan", "path": {"file": str(script), "workspace": str(script.parent)}}
    interpreter.rename(interpreter.with_name("python.moved"))
    (server,) = child_processes(extension.daemon.process.pid)
    os.kill(server, signal.SIGKILL)
    said = extension.daemon.wait_for_line(lambda line: line.startswith("The daemon's fork server was ended"))
    assert said == ("The daemon's fork server was ended by the signal SIGKILL (Killed): the scans' processes were "
                    f"ended, and no new fork server could be started: [Errno 2] No such file or directory: "
                    f"'{interpreter}'"), said
    cause = f"The daemon's fork server cannot be started: [Errno 2] No such file or directory: '{interpreter}'"
    for _ in range(3):
        reply = extension.request(scan)
        assert reply == {"type": "scan_failure", "result": cause, "filename": str(script)}, reply
    # Said once, not for each scan refused.
    assert sum(line.startswith("The daemon's fork server cannot be started") for line in extension.daemon.lines) == 1
    assert child_processes(extension.daemon.process.pid) == []
    # The cause gone, the next scan is served.
    interpreter.with_name("python.moved").rename(interpreter)
    assert extension.scan_script(script) is not None
    assert sum(line.startswith("The daemon's fork server started after") for line in extension.daemon.lines) == 1


# The process that forks a watcher of itself, whose log is a pipe that is full and that nobody reads:
# the watcher's every line of log then waits for good. A fork, not a new program: an ordinary user may
# not be allowed to start this interpreter again.
_STARTS_A_WATCHER = """import os, sys
said_read, said = os.pipe()
watcher = os.fork()
if watcher == 0:
    os.close(said_read)
    os.dup2(said, 1)
    exec(sys.argv[1])
    os._exit(0)
os.close(said)
print(watcher, os.fdopen(said_read).readline().strip(), flush=True)
sys.stdin.read()
"""
_WATCHES_ITS_PARENT = """import fcntl, logging, os, sys, time
from ovix_vantrel.engine.daemons.parent_watch import ParentWatch
flags = fcntl.fcntl(2, fcntl.F_GETFL)
fcntl.fcntl(2, fcntl.F_SETFL, flags | os.O_NONBLOCK)
try:
    while True:
        os.write(2, b"x" * 4096)
except BlockingIOError:
    fcntl.fcntl(2, fcntl.F_SETFL, flags)
logging.basicConfig(stream=sys.stderr)
ParentWatch(interval_s=0.05, grace_s=1.0, parent=os.getppid()).start()
print("watching", flush=True)
time.sleep(3600)
"""


def _running(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_bytes().rsplit(b")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in (b"Z", b"X")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads processes' states from /proc")
@pytest.mark.parametrize("user", ["this user", "an ordinary user"])
def test_a_watcher_waits_out_a_stopped_parent_and_ends_once_it_has_ended_even_with_its_log_full(user):
    switch = as_ordinary_user_or_skip() if user == "an ordinary user" else []
    full_log_read, full_log = os.pipe()
    starter = subprocess.Popen([*switch, sys.executable, "-c", _STARTS_A_WATCHER, _WATCHES_ITS_PARENT],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=full_log, text=True, cwd="/")
    os.close(full_log)
    watcher = -1
    try:
        watcher, said = starter.stdout.readline().split()
        watcher = int(watcher)
        assert said == "watching"
        # Slow is not ended: a stopped parent keeps its watcher.
        os.kill(starter.pid, signal.SIGSTOP)
        time.sleep(1.0)
        assert _running(watcher)
        os.kill(starter.pid, signal.SIGCONT)
        starter.stdin.close()
        assert starter.wait(timeout=60) == 0
        deadline = time.monotonic() + 120
        while _running(watcher) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not _running(watcher), "the watcher outlived its parent"
    finally:
        starter.kill()
        if watcher > 0 and _running(watcher):
            os.kill(watcher, signal.SIGKILL)
        os.close(full_log_read)


ORDINARY = SCRIPTS / "ordinary_model.py"


def test_two_daemons_on_one_data_folder_answer_every_test_and_log_each_once(start_extension, tmp_path):
    shared = {"XDG_DATA_HOME": str(tmp_path / "shared data")}
    daemons = [start_extension(env=shared) for _ in range(2)]
    scripts = []
    for number, extension in enumerate(daemons):
        script = tmp_path / f"ordinary_{number}.py"
        script.write_text(ORDINARY.read_text().replace('"ordinary_visits.csv"',
                                                       repr(str(SCRIPTS / "ordinary_visits.csv"))))
        scripts.append((script, extension.scan_script(script)[0]))
    rounds, sent = 12, []
    # Both daemons' workers write the engine database at once, round after round, in whatever order the
    # machine runs them.
    for round_ in range(rounds):
        for extension, (script, record) in zip(daemons, scripts):
            test_id = f"{record['test_id']}-{round_}"
            extension.send({"action": "test", "test_id": test_id, "path": str(script), "line_no": record["line_no"],
                            "test_config": record["content"]})
            sent.append(test_id)
    replies = [extension.recv() for extension in daemons for _ in range(rounds)]
    assert sorted((reply["type"], reply["result"]["test_id"]) for reply in replies) == sorted(
        ("test_result", test_id) for test_id in sent), replies
    logs = daemons[0].request({"action": "get_logs", "query_args": {}})
    assert logs["type"] == "test_logs", logs
    run_ids = [log["run_id"] for log in logs["result"]]
    assert len(run_ids) == len(set(run_ids)) == 2 * rounds, logs
