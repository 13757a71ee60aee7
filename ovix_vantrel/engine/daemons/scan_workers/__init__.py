"""Each scanned script runs in a worker process of its own.

The daemon forks a fork server early in its start-up, before it opens its ZeroMQ sockets (so the
server holds none of their threads or descriptors). The server loads and builds what scans need once,
then forks one worker per scan. A worker runs the script as `__main__` with its standard input on the
null device, keeps what the scan recorded and serves that scan's tests, RCAs and agent actions. It
runs in a PID namespace of its own where the system allows one, so that its end ends every process
of the script at once; it leads a process group of its own in the daemon's session, and it is a child
subreaper: whatever the script starts, into whatever session or group, stays below it, and ending the
worker ends that whole tree (see `process_tree`); so does the fork server, for the orphans of a worker
that died by itself. A fork server that replaces another is a new program, which never held a key.

The daemon never waits on a worker or on the fork server. It writes each request to its worker and
relays the replies as they come, between the other requests it serves; a worker serves its requests
one at a time, in their order. What a worker says is the script's as much as the worker's, so the
daemon relays only replies to the request the worker is serving, of the kinds that request has, for
its file and test; anything else is logged and dropped. A worker never holds a provider key: its
agents' model calls are questions to the daemon, which asks the service (see `agent_relay`). A worker whose channel closes, falls silent in the middle of a message
or carries what cannot be a message is ended, and its waiting requests are answered saying so; one
that dies answers them naming how it ended and, when its crash report tells it, the script's line it
had reached. A fork server that dies or stops answering is replaced, its workers ended.

Where `fork` is not available the daemon runs scans in its own process, under the scanner's guard.

One module per process that runs it, so that a change to one side is read beside that side alone:
`worker` runs in a worker, `fork_server` in the fork server, `handles`, `replies`, `queueing`,
`server_watch`, `answering` and `relay` in the daemon; `common` is what all three share. No side imports another's: this package joins them, by
handing the daemon's side the fork server's loop and the fork server's loop the worker's entry.
"""

from __future__ import annotations

import socket
from typing import Any, Callable, Iterable, NoReturn

from ovix_vantrel.engine.daemons.scan_workers import fork_server, worker
from ovix_vantrel.engine.daemons.scan_workers.common import (
    SCAN_ACTIONS,
    Action,
    scan_timeout_setting,
    workers_available,
)
from ovix_vantrel.engine.daemons.scan_workers.handles import DAEMON_ONLY_DESCRIPTORS, WorkerGone
from ovix_vantrel.engine.daemons.scan_workers.relay import ScanWorkers

__all__ = ["DAEMON_ONLY_DESCRIPTORS", "SCAN_ACTIONS", "ScanWorkers", "WorkerGone", "run_fork_server",
           "scan_timeout_setting", "workers_available"]


def run_fork_server(control: socket.socket, notices: int, build_telemetry: Callable[[], Any],
                    actions: dict[str, Action], closed: Iterable[int] = ()) -> NoReturn:
    """The fork server's life, in the process started for it, which it ends: it forks the worker's side.
    `closed`: descriptors it inherited that only the daemon may hold."""
    fork_server.fork_server_main(control, notices, build_telemetry, actions, worker.worker_context,
                                 worker.worker_main, closed)
