"""Send generated request frames to a real daemon and check that it keeps serving.

Usage: python tools/fuzz_daemon.py [COUNT] [--seed N]

The frames cover every kind the request socket can carry: random bytes, broken and truncated
JSON, JSON values that are not objects, objects without a usable action, every action of the
daemon with arguments of the wrong types, and arrays and objects nested far deeper than any
request. After the frames, the daemon must still answer a support-information request, and it
must not have exited. The test suite runs a few hundred frames; this script runs as many as asked.
"""

from __future__ import annotations

import argparse
import json
import random
import sys
import tempfile
import time
from pathlib import Path
from typing import Iterator

# Every action but "exit", which ends the daemon on purpose, and "getSupportInfo", whose reply
# marks the end of each batch.
ACTIONS = ("scan", "scan_cell", "test", "rca", "run_dsa", "ping", "get_logs", "get_llm_status",
           "update_LLM_config", "run_assessment_agent", "llm_chat", "authenticate",
           "getAuthenticationState", "logout", "Ping", "", "exit ", "\u0000", "\ud800")
KEYS = ("path", "file", "workspace", "cellId", "code", "filename", "query_args", "test_id", "action",
        "apiKey", "provider", "enableLLMIntegration", "\ud83d", "")


def _scalar(rng: random.Random) -> object:
    return rng.choice([None, True, False, 0, -1, 2 ** 70, 1.5e308, "", "x" * rng.randint(1, 300),
                       "\ud800", "../../etc/passwd", "/dev/zero", "/", "\x00", "nan"])


def _value(rng: random.Random, depth: int = 0) -> object:
    kind = rng.random()
    if depth > 3 or kind < 0.5:
        return _scalar(rng)
    if kind < 0.75:
        return [_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {rng.choice(KEYS): _value(rng, depth + 1) for _ in range(rng.randint(0, 4))}


def _request(rng: random.Random) -> dict:
    request = {key: _value(rng) for key in rng.sample(KEYS, rng.randint(0, 4))}
    request["action"] = rng.choice(ACTIONS) if rng.random() < 0.9 else _value(rng)
    if request["action"] == "scan" and rng.random() < 0.7:
        request["path"] = {"file": _scalar(rng), "workspace": _scalar(rng)}
    return request


def _encoded(value: object) -> bytes:
    # Lone surrogates are valid in JSON text (as escapes) but not in UTF-8.
    return json.dumps(value).encode("utf-8")


def _deep(rng: random.Random) -> bytes:
    depth = rng.choice([65, 200, 1_000, 5_000, 100_000])
    opener, closer = rng.choice([(b"[", b"]"), (b'{"a":', b"}")])
    closing = closer * depth if rng.random() < 0.8 else b""
    return opener * depth + b"1" + closing


def generate_frames(seed: int, count: int) -> Iterator[bytes]:
    """`count` request frames, the same ones for the same seed."""
    rng = random.Random(seed)
    makers = [
        lambda: bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 200))),
        lambda: _encoded(_request(rng))[: rng.randint(0, 60)],
        lambda: _encoded(_value(rng)),
        lambda: _encoded(_request(rng)),
        lambda: _encoded(_request(rng)),
        lambda: _deep(rng),
        lambda: b'{"action": "ping"' + b" " * rng.randint(0, 10),
        lambda: '{"action": "scan", "path": {"file": "\\ud800.py"}}'.encode(),
    ]
    for _ in range(count):
        yield rng.choice(makers)()


# Fewer frames in flight than the sockets' high-water mark (1000), so that none is dropped.
BATCH = 200


def check_daemon_survives(extension, frames: Iterator[bytes], timeout_s: float = 600.0) -> int:
    """Send the frames in batches, each followed by a support-information request whose answer
    must come; returns the number of frames sent. The time-out is a bound, not an expected time: each
    scan a batch asks for starts a worker process, which on a busy machine takes seconds."""
    sent = 0
    batch: list[bytes] = []
    for frame in frames:
        batch.append(frame)
        if len(batch) == BATCH:
            _send_and_sync(extension, batch, timeout_s)
            sent += len(batch)
            batch = []
    _send_and_sync(extension, batch, timeout_s)
    sent += len(batch)
    if extension.daemon.process.poll() is not None:
        raise AssertionError(f"the daemon exited with status {extension.daemon.process.returncode}")
    return sent


def _send_and_sync(extension, batch: list[bytes], timeout_s: float) -> None:
    for frame in batch:
        extension.send_raw(frame)
    extension.send({"action": "getSupportInfo"})
    deadline = time.monotonic() + timeout_s
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise AssertionError(f"the daemon stopped answering; stdout tail: {extension.daemon.lines[-20:]}")
        if extension.recv(timeout=remaining).get("type") == "getSupportInfo":
            return


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("count", nargs="?", type=int, default=10_000)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "engine" / "daemons"))
    from conftest import Extension

    with tempfile.TemporaryDirectory(prefix="ovix-fuzz-") as home:
        extension = Extension(Path(home))
        try:
            start = time.perf_counter()
            sent = check_daemon_survives(extension, generate_frames(args.seed, args.count))
            elapsed = time.perf_counter() - start
        finally:
            extension.close()
    print(f"{sent} frames (seed {args.seed}) in {elapsed:.1f} s; the daemon kept serving")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
