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


@pytest.fixture
def channel():
    daemon_end, worker_end = socket.socketpair()
    daemon_end.setblocking(False)
    yield daemon_end, worker_end
    daemon_end.close()
    worker_end.close()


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


def test_what_all_inboxes_hold_together_is_bounded_and_freed_as_messages_complete_or_workers_go():
    held = HeldBytes(limit=1000)
    pairs = [socket.socketpair() for _ in range(3)]
    try:
        for daemon_end, _ in pairs:
            daemon_end.setblocking(False)
        (first, first_worker), (second, second_worker), (third, third_worker) = pairs
        inboxes = [Inbox(held) for _ in pairs]
        # The first message's start counts it whole: 600 of the 1000 are taken before the rest has come.
        big = worker_channel.frame({"reply": "x" * 580})
        first_worker.sendall(big[:20])
        assert inboxes[0].read(first.fileno()) == ([], False) and held.held == len(big)
        second_worker.sendall(worker_channel.frame({"reply": "y" * 500}))
        with pytest.raises(ChannelGarbled, match="beyond the 3.. bytes left of the 1000 the daemon holds"):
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
    finally:
        for ends in pairs:
            for end in ends:
                end.close()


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
