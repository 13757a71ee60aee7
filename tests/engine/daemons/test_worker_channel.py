"""The daemon's end of a worker's channel: whole messages out of whatever arrived, garbage refused,
and the process tree that ends with a worker."""

from __future__ import annotations

import contextlib
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

from ovix_vantrel.engine.daemons import process_tree, worker_channel
from ovix_vantrel.engine.daemons.process_tree import descendants, end_trees
from ovix_vantrel.engine.daemons.worker_channel import MAX_MESSAGE_BYTES, ChannelGarbled, HeldBytes, Inbox, Outbox

from .conftest import as_ordinary_user_or_skip


@pytest.fixture
def channel():
    daemon_end, worker_end = socket.socketpair()
    daemon_end.setblocking(False)
    yield daemon_end, worker_end
    daemon_end.close()
    worker_end.close()


@pytest.fixture
def three_channels():
    """Three workers' channels, each (the daemon's end, not blocking; the worker's end)."""
    pairs = [socket.socketpair() for _ in range(3)]
    for daemon_end, _ in pairs:
        daemon_end.setblocking(False)
    yield pairs
    for ends in pairs:
        for end in ends:
            end.close()


def test_messages_come_out_whole_however_their_bytes_arrive(channel):
    daemon_end, worker_end = channel
    inbox = Inbox()
    sent = [{"pid": 7}, {"reply": {"type": "pong", "text": "é" * 1000}}, {"done": True}]
    stream = b"".join(worker_channel.frame(message) for message in sent)
    received = []
    for start in range(0, len(stream), 333):
        worker_end.sendall(stream[start:start + 333])
        messages, closed = inbox.read(daemon_end.fileno())
        received += messages
        assert not closed
    assert received == sent and not inbox.partial
    worker_end.close()
    assert inbox.read(daemon_end.fileno()) == ([], True)


@pytest.mark.parametrize("garbage, named", [
    (bytes(256), "not JSON"),
    (struct.pack("!Q", MAX_MESSAGE_BYTES + 1), f"beyond the {MAX_MESSAGE_BYTES}"),
    (struct.pack("!Q", 2**64 - 1) + b"x", "beyond"),
    (worker_channel.frame({"a": 1})[:8] + b"[1]", None),  # a shorter body than its length: still partial
    (struct.pack("!Q", 3) + b"[1]", "not a JSON object"),
], ids=["zeros", "length-above-bound", "huge-length", "partial", "array"])
def test_what_cannot_be_a_message_is_refused_naming_why(channel, garbage, named):
    daemon_end, worker_end = channel
    worker_end.sendall(garbage)
    inbox = Inbox()
    if named is None:
        assert inbox.read(daemon_end.fileno()) == ([], False) and inbox.partial
        return
    with pytest.raises(ChannelGarbled, match=named):
        inbox.read(daemon_end.fileno())


def test_what_all_inboxes_hold_together_is_bounded_and_freed_as_messages_complete_or_workers_go(three_channels):
    held = HeldBytes(limit=1000)
    (first, first_worker), (second, second_worker), (third, third_worker) = three_channels
    inboxes = [Inbox(held) for _ in three_channels]
    # The first message's start counts it whole: 600 of the 1000 are taken before the rest has come.
    big = worker_channel.frame({"reply": "x" * 580})
    first_worker.sendall(big[:20])
    assert inboxes[0].read(first.fileno()) == ([], False) and held.held == len(big)
    # Past its share of the three (333 bytes) with too little left: refused, the numbers its own.
    second_worker.sendall(worker_channel.frame({"reply": "y" * 500}))
    with pytest.raises(ChannelGarbled, match=rf"messages of 5\d\d bytes, beyond its share of 333 of the 1000 "
                                             rf"bytes the daemon holds for the 3 scans' processes together, with "
                                             rf"{1000 - len(big)} of them left"):
        inboxes[1].read(second.fileno())
    # A small one fits beside it; once the big one is whole, its room is free again.
    third_worker.sendall(worker_channel.frame({"reply": "z"}))
    assert inboxes[2].read(third.fileno()) == ([{"reply": "z"}], False)
    first_worker.sendall(big[20:])
    assert inboxes[0].read(first.fileno()) == ([{"reply": "x" * 580}], False) and held.held == 0
    # A worker that goes with its message half-sent leaves nothing counted.
    third_worker.sendall(big[:30])
    inboxes[2].read(third.fileno())
    assert held.held == len(big)
    inboxes[2].release()
    assert held.held == 0


def test_announced_messages_beyond_a_share_give_way_to_a_message_within_anothers_share(three_channels):
    held = HeldBytes(limit=1200)
    pairs = three_channels
    inboxes = [Inbox(held) for _ in pairs]
    # Two workers announce 500 bytes each and fall silent: beyond their share of 400, as room allowed.
    for (daemon_end, worker_end), inbox in zip(pairs[:2], inboxes):
        worker_end.sendall(struct.pack("!Q", 492) + b"{")
        assert inbox.read(daemon_end.fileno()) == ([], False)
    assert held.held == 1000
    # The third's message fits in its share: the fuller of the others gives way, never the third.
    daemon_end, worker_end = pairs[2]
    worker_end.sendall(worker_channel.frame({"reply": "z" * 300}))
    assert inboxes[2].read(daemon_end.fileno()) == ([{"reply": "z" * 300}], False)
    overdrawn = [inbox for inbox in inboxes[:2] if inbox.overdrawn is not None]
    assert len(overdrawn) == 1 and held.held == 500
    assert overdrawn[0].overdrawn.startswith("messages of 500 bytes, beyond its share of 400 of the 1200 bytes")
    with pytest.raises(ChannelGarbled, match="beyond its share of 400"):
        overdrawn[0].read(pairs[inboxes.index(overdrawn[0])][0].fileno())


def test_the_outbox_keeps_what_a_full_socket_does_not_take(channel):
    daemon_end, worker_end = channel
    message = {"environ": {"K": "v" * 4_000_000}}
    outbox = Outbox()
    outbox.add(message)
    outbox.write(daemon_end.fileno())
    assert outbox  # a socket takes far less than 4 MB while nobody reads
    expected = worker_channel.frame(message)
    received = b""
    while len(received) < len(expected):
        received += worker_end.recv(1 << 20)
        outbox.write(daemon_end.fileno())
    assert received == expected and not outbox


_ESCAPING_TREE = """import os, sys, time
for _ in range(3):
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            time.sleep(3600)
        os._exit(0)
print('spawned', flush=True)
time.sleep(3600)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="a child subreaper and /proc are Linux's")
def test_a_subreapers_tree_ends_whole_whatever_session_its_processes_moved_to():
    # The subreaper is a child of this test, started for the purpose: the test process itself is left as it was.
    root = subprocess.Popen([sys.executable, "-c", "from ovix_vantrel.engine.daemons.process_tree import "
                             "become_subreaper\nassert become_subreaper()\n"
                             f"exec(compile({_ESCAPING_TREE!r}, 'tree', 'exec'))"],
                            stdout=subprocess.PIPE, text=True)
    try:
        assert root.stdout.readline() == "spawned\n"
        deadline = time.monotonic() + 60
        while len(below := descendants(root.pid)) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(below) >= 3  # the grandchildren in their own sessions stay below the subreaper
        assert end_trees([root.pid]) == []
        assert root.wait(timeout=60) == -9
        assert all(not Path(f"/proc/{pid}").exists() or "Z" in Path(f"/proc/{pid}/stat").read_text().split(")")[-1][:3]
                   for pid in below)
    finally:
        if root.poll() is None:
            root.kill()
            root.wait()


# A child that forks and exits in a loop: at every reading of the tree there is a process not read before.
# It ends by itself after a while, so that a tree left running by a failure does not run for ever; it
# ignores the hang-up that would end it once its group is orphaned with a stopped member, as a worker's
# script may.
_FORK_AND_EXIT_CHAIN = """import os, signal, sys, time
signal.signal(signal.SIGHUP, signal.SIG_IGN)
if os.fork() == 0:
    ends = time.monotonic() + 120
    while time.monotonic() < ends:
        if os.fork() != 0:
            os._exit(0)
    os._exit(0)
print('spawned', flush=True)
time.sleep(3600)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="a child subreaper and /proc are Linux's")
def test_a_tree_that_forks_on_faster_than_it_is_read_ends_whole(monkeypatch):
    # On a machine of thousands of processes a reading of /proc takes a good part of a second, far longer
    # than a process of the chain lives: the chain's processes read are gone by the time they are signalled.
    read = process_tree._states
    monkeypatch.setattr(process_tree, "_states", lambda: (read(), time.sleep(0.05))[0])
    root = subprocess.Popen([sys.executable, "-c", "from ovix_vantrel.engine.daemons.process_tree import "
                             "become_subreaper\nassert become_subreaper()\n"
                             f"exec(compile({_FORK_AND_EXIT_CHAIN!r}, 'tree', 'exec'))"],
                            stdout=subprocess.PIPE, text=True, process_group=0)
    try:
        assert root.stdout.readline() == "spawned\n"
        assert end_trees([root.pid]) == []
        assert root.wait(timeout=60) == -9
        # Every process of the chain holds the pipe of the root's output: it closes once the last has ended.
        assert select.select([root.stdout], [], [], 60)[0] and root.stdout.read() == ""
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(root.pid, signal.SIGKILL)  # what a failure left of the chain
        root.wait()


# Stands for the fork server: it starts a scan's process, which leaves a fork-and-exit chain whose every
# generation moves to a session of its own, each holding the write end of the test's pipe. Then the scan's
# process ends by itself, or the fork server is killed while the scan runs on.
_SCAN_LEAVING_A_CHAIN_OF_SESSIONS = """import os, signal, sys, time
from ovix_vantrel.engine.daemons import process_tree
from ovix_vantrel.engine.daemons.process_tree import become_subreaper, fork_scan_root, namespace_refusal, scan_end_status
how, chain, where = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if where == 'no namespace':
    process_tree._Namespaces.refusal = 'none asked for'
pid, told = fork_scan_root()
if pid == 0:
    become_subreaper()  # as a worker is
    if os.fork() == 0:
        ends = time.monotonic() + 120
        while time.monotonic() < ends:
            if os.fork() != 0:
                os._exit(0)
            os.setsid()
        os._exit(0)
    if how == 'fork server killed, every signal held in the scan':
        # As a script deep in a C library's call, or one that ignores every signal, meets its parent's end.
        signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
    if how == 'scan ends':
        time.sleep(0.5)
        # 5 where the scan's /proc names it by its own number (a JVM finds the Python workers it forks
        # there), 6 where it names another process.
        os._exit(5 if os.readlink('/proc/self') == str(os.getpid()) else 6)
    time.sleep(3600)
os.close(chain)
print(namespace_refusal(), flush=True)
if how == 'scan ends':
    print(os.waitstatus_to_exitcode(scan_end_status(told, os.waitpid(pid, 0)[1])), flush=True)
else:
    time.sleep(0.5)
    os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="process namespaces are Linux's")
@pytest.mark.parametrize("how, user", [
    ("scan ends", "this user"), ("fork server killed", "this user"),
    ("scan ends", "an ordinary user"), ("fork server killed", "an ordinary user"),
    # Where no namespace can be made, the scan's keeper ends its tree once the scan or its fork server is gone.
    ("scan ends", "no namespace"), ("fork server killed", "no namespace"),
    ("fork server killed, every signal held in the scan", "this user"),
    ("fork server killed, every signal held in the scan", "no namespace"),
])
def test_a_scans_processes_end_at_once_with_it_or_with_its_fork_server(how, user):
    switch = as_ordinary_user_or_skip() if user == "an ordinary user" else []
    chain_read, chain_write = os.pipe()
    try:
        server = subprocess.Popen([*switch, sys.executable, "-c", _SCAN_LEAVING_A_CHAIN_OF_SESSIONS, how,
                                   str(chain_write), user], stdout=subprocess.PIPE, text=True,
                                  pass_fds=[chain_write], process_group=0, cwd="/")
        os.close(chain_write)
        chain_write = -1
        refusal = server.stdout.readline().strip()
        if (refusal != "None") != (user == "no namespace"):
            server.kill()
            pytest.skip(f"no process namespace here: {refusal}")
        if how == "scan ends":
            assert server.stdout.readline().strip() == "5"  # the scan's own exit status, through the namespace
        server.wait(timeout=60)
        # Every process of the chain holds the pipe's write end: it reads its end once the last has ended.
        assert select.select([chain_read], [], [], 60)[0] and os.read(chain_read, 1) == b""
    finally:
        with contextlib.suppress(ProcessLookupError, NameError):
            os.killpg(server.pid, signal.SIGKILL)  # what a failure left of it
        os.close(chain_read)
        if chain_write >= 0:
            os.close(chain_write)


# A scan's process that tries to take away its namespace's /proc: to unmount it, to mount over it, and to
# unmount it from a user namespace of its own; then it counts the processes its /proc shows.
_SCAN_UNMOUNTING_ITS_PROC = """import ctypes, os
from ovix_vantrel.engine.daemons.process_tree import fork_scan_root, namespace_refusal
pid, told = fork_scan_root()
if pid == 0:
    libc = ctypes.CDLL(None, use_errno=True)
    seen = lambda: sum(entry.isdigit() for entry in os.listdir('/proc'))
    before = seen()
    unmounted = libc.umount2(b'/proc', 2) == 0
    covered = libc.mount(b'none', b'/proc', b'tmpfs', 0, None) == 0
    own_user = libc.unshare(0x10000000 | 0x00020000) == 0
    unmounted_in_own = own_user and libc.umount2(b'/proc', 2) == 0
    os.write(1, f"seen {unmounted} {covered} {unmounted_in_own} {seen() == before}\\n".encode())
    os._exit(0)
os.write(1, f"refusal {namespace_refusal()}\\n".encode())
os.waitpid(pid, 0)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="process namespaces are Linux's")
@pytest.mark.parametrize("user", ["this user", "an ordinary user"])
def test_a_script_of_an_ordinary_user_can_neither_unmount_nor_cover_its_namespaces_proc(user):
    if user == "this user" and os.geteuid() == 0:
        pytest.skip("a script of root may change any mount; the ordinary user's row runs here")
    switch = as_ordinary_user_or_skip() if user == "an ordinary user" else []
    scan = subprocess.run([*switch, sys.executable, "-c", _SCAN_UNMOUNTING_ITS_PROC], capture_output=True, text=True,
                          cwd="/", timeout=120)
    said = dict(line.split(" ", 1) for line in scan.stdout.splitlines())
    assert "refusal" in said, scan
    if said["refusal"] != "None":
        pytest.skip(f"no process namespace here: {said['refusal']}")
    assert said.get("seen") == "False False False True", scan


# --------------------------------------------------------------------------- large messages

@pytest.mark.parametrize("text, outcome", [
    # A reply: what names its request decoded, its text kept as written.
    (b'{"reply": {"result": {"test_id": "t-1", "rows": [1, 2.5e3, -Infinity]}, "type": "test_result", '
     b'"filename": "a.py", "type": "test_result"}}', {"type": "test_result", "filename": "a.py",
                                                      "result": {"test_id": "t-1"}}),
    (b'{"reply": {"type": "x", "result": [1, 2]}}', {"type": "x", "result": None}),
    (b'{"done": true, "kept": false}', None),
    (b'{"reply": {"type": "x"}', "a message that is not JSON (unterminated container at byte 23)"),
    (b'{"reply": "\xff"}', "a message that is not JSON (a byte that is not UTF-8 at byte 11)"),
    # A surrogate written as UTF-8 bytes, which no UTF-8 decoder takes (as an escape it is JSON).
    (b'{"reply": "\xed\xa0\x80"}', "a message that is not JSON (a byte that is not UTF-8 at byte 11)"),
    (b'{"reply": {"type": "x", "text": "\\ud800 \xc3\xa9\xf0\x9f\x98\x80"}}', {"type": "x"}),
    (b'[{"reply": 1}]', "a message that is not a JSON object"),
    # Anything but a reply is decoded whole: not with more values than that takes a moment to.
    (b'{"agent": [' + b'0, ' * 200_000 + b'0]}', "holding 200003 values, beyond the 200000"),
], ids=["reply", "reply-result-not-object", "not-a-reply", "cut-short", "not-utf8", "utf8-surrogate",
        "escaped-surrogate", "array", "many-values"])
def test_a_large_message_is_read_as_a_decoder_reads_it(text, outcome):
    data = bytearray(b"12345678" + text)
    message = worker_channel.LargeMessage(data, 8, len(data), HeldBytes())
    if isinstance(outcome, str):
        with pytest.raises(ChannelGarbled, match=outcome.replace("(", r"\(").replace(")", r"\)")):
            worker_channel.read_large(message)
        return
    read = worker_channel.read_large(message)
    if outcome is None:
        assert read == worker_channel.json.loads(text)
        return
    assert read["reply"] == outcome
    assert worker_channel.json.loads(bytes(read["reply"].text)) == worker_channel.json.loads(text)["reply"]


# The scan's process writes one reply of 200 MB for its own file on its channel (the lowest socket it holds
# beyond the standard streams), as fast as the daemon takes it.
_WRITES_A_LARGE_REPLY = """import json, os, struct
body = json.dumps({"reply": {"type": "df_lineage", "result": "x" * 200_000_000, "filename": __file__,
                             "scan_error": None}}).encode()
sockets = []
for name in os.listdir("/proc/self/fd"):
    try:
        if int(name) > 2 and os.readlink(f"/proc/self/fd/{name}").startswith("socket:"):
            sockets.append(int(name))
    except OSError:
        pass  # the listing's own
os.write(1, b"writing\\n")
channel = min(sockets)
view = memoryview(struct.pack("!Q", len(body)) + body)
while view:
    view = view[os.write(channel, view):]
os.write(1, b"written\\n")
"""
PING_BOUND_S = 1.0


@pytest.mark.skipif(not hasattr(os, "fork"), reason="scripts run in forked workers")
def test_pings_are_answered_while_a_large_message_arrives_and_it_is_relayed_whole(extension, tmp_path):
    script = tmp_path / "large_reply.py"
    script.write_text(_WRITES_A_LARGE_REPLY)
    extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}})
    extension.daemon.wait_for_line(lambda line: line == "writing")
    waits, large = [], None
    deadline = time.monotonic() + 600
    while large is None:
        assert time.monotonic() < deadline, (waits, extension.daemon.lines)
        sent = time.monotonic()
        extension.send({"action": "ping"})
        while True:
            assert extension.replies.poll(600_000), extension.daemon.lines
            frame = extension.replies.recv()
            if len(frame) > 1000:
                large = frame
                continue
            if worker_channel.json.loads(frame) == {"type": "pong", "result": None}:
                # The pong queued behind the 200 MB frame on the one socket waits for its transfer, which
                # takes the time a busy machine's memory takes; the loop's answer is what the bound is for.
                if large is None:
                    waits.append(time.monotonic() - sent)
                break
    assert len(waits) > 1 and max(waits) < PING_BOUND_S, waits
    reply = worker_channel.json.loads(large)
    assert (reply["type"], reply["filename"], len(reply["result"])) == ("df_lineage", str(script), 200_000_000)
