"""Ports for a daemon under test.

A port found free may be taken by another program before the daemon binds it, on a machine that
runs many tests at once; a start that the daemon refuses for that reason is made again on another
port.
"""

from __future__ import annotations

import socket

START_ATTEMPTS = 5


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def publish_port_taken(lines: list[str], port: int) -> bool:
    """Whether the daemon, by its output `lines`, refused to start as its publish port was in use."""
    refusal = f"Unable to start: the publish port {port} is in use"
    return any(line.startswith(refusal) for line in lines)
