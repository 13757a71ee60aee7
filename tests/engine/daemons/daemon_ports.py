"""Ports for a daemon under test.

A port found free may be taken by another program before the daemon binds it, on a machine that
runs many tests at once; a start that the daemon refuses for that reason is made again on another
port.
"""

from __future__ import annotations

import contextlib
import socket
from collections.abc import Iterator

START_ATTEMPTS = 5


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def reserved_port() -> Iterator[int]:
    """A free port that no other program is given until the block ends, for a server of ours that
    binds it meanwhile with SO_REUSEADDR, as the login server does.

    The port is held by a socket bound with SO_REUSEADDR and never listened on, so a connection to it
    is refused until a server of ours listens there. Linux lets another such socket bind and listen on
    it beside the holder, but never hands it to a bind that asks for any free port, as every test
    worker's Spark session does for its servers."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 0))
        yield holder.getsockname()[1]


def publish_port_taken(lines: list[str], port: int) -> bool:
    """Whether the daemon, by its output `lines`, refused to start as its publish port was in use."""
    refusal = f"Unable to start: the publish port {port} is in use"
    return any(line.startswith(refusal) for line in lines)
