"""Run the benchmarks: python -m bench [NAME ...] [--size-scale S], each NAME an entry's whole name.

Each entry runs in a child interpreter of its own, one after another: an entry's memory (frames it
leaves behind, memos, allocator pools) or a Spark JVM that dies cannot change what the next entry
measures, the peak resident memory printed after an entry is that entry's alone, and an entry that
fails is reported while the run goes on.
"""

from __future__ import annotations

import argparse
import importlib
import logging
import os
import pkgutil
import subprocess
import sys
import time
from pathlib import Path
from typing import List, NamedTuple, Optional, Sequence

PREFIX = "bench_"
ROOT = Path(__file__).resolve().parents[1]
GiB = 2**30


def discover() -> List[str]:
    """Names of the benchmark modules (bench/bench_*.py), sorted."""
    folder = str(Path(__file__).resolve().parent)
    return sorted(info.name for info in pkgutil.iter_modules([folder]) if info.name.startswith(PREFIX))


def run(name: str, size_scale: float = 1.0) -> None:
    """One entry in this interpreter."""
    module = importlib.import_module(f"bench.{name}")
    module.main(size_scale=size_scale)


class EntryRun(NamedTuple):
    name: str
    exit_code: int
    seconds: float
    peak_bytes: int


def run_in_child(name: str, size_scale: float) -> EntryRun:
    """One entry in a fresh child interpreter whose output goes straight to ours; its exit code, wall
    time and the peak resident memory of the child (and of any process it waited for)."""
    start = time.perf_counter()
    child = subprocess.Popen(
        [sys.executable, "-m", "bench", "--entry", name, "--size-scale", repr(size_scale)], cwd=ROOT
    )
    # wait4 rather than Popen.wait: it also gives this one child's resource usage.
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    return EntryRun(name, child.returncode, time.perf_counter() - start, usage.ru_maxrss * 1024)


def _outcome(entry: EntryRun) -> str:
    if entry.exit_code == 0:
        return "completed"
    if entry.exit_code < 0:
        return f"FAILED (killed by signal {-entry.exit_code})"
    return f"FAILED (exit code {entry.exit_code})"


def _summary(entries: Sequence[EntryRun]) -> str:
    lines = ["== summary: each entry in its own child interpreter; peak = its peak resident memory"]
    for entry in entries:
        lines.append(
            f"{entry.name[len(PREFIX):]:<24} {_outcome(entry):<32} {entry.seconds:8.1f} s   "
            f"peak {entry.peak_bytes / GiB:6.2f} GiB"
        )
    failed = [entry.name[len(PREFIX):] for entry in entries if entry.exit_code != 0]
    largest = max(entries, key=lambda entry: entry.peak_bytes)
    lines.append(
        f"{len(entries) - len(failed)} of {len(entries)} entries completed"
        + (f"; failed: {', '.join(failed)}" if failed else "")
        + f"; largest peak {largest.peak_bytes / GiB:.2f} GiB ({largest.name[len(PREFIX):]})"
    )
    return "\n".join(lines)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench", description=__doc__)
    parser.add_argument("names", nargs="*", help="run only these benchmarks, each by its whole name (the bench_ prefix may be left out)")
    parser.add_argument("--size-scale", type=float, default=1.0, help="multiply every problem size by this (default 1.0)")
    parser.add_argument("--entry", help=argparse.SUPPRESS)  # the child's side: one module, by its exact name
    args = parser.parse_args(argv)
    if not args.size_scale > 0:
        parser.error("--size-scale: expected a positive number")

    available = discover()
    # Warnings and errors only: informational lines would bury the results.
    logging.basicConfig(level=logging.WARNING)
    if args.entry is not None:
        if args.entry not in available:
            parser.error(f"--entry: no benchmark module {args.entry!r}")
        run(args.entry, args.size_scale)
        return 0
    # Whole names: a part of one would also run every entry whose name holds it (drift_rca, spark_drift_rca).
    unknown = [want for want in args.names if want not in available and PREFIX + want not in available]
    if unknown:
        short = ", ".join(name[len(PREFIX):] for name in available) or "none"
        print(f"no benchmark is named {', '.join(unknown)}; available: {short}", file=sys.stderr)
        return 2
    wanted = {want if want in available else PREFIX + want for want in args.names}
    chosen = [name for name in available if not args.names or name in wanted]
    from bench import READING

    print(READING, flush=True)
    entries = []
    for name in chosen:
        print(f"== {name[len(PREFIX):]}", flush=True)
        entry = run_in_child(name, args.size_scale)
        entries.append(entry)
        print(f"-- {name[len(PREFIX):]}: {_outcome(entry)} in {entry.seconds:.1f} s, "
              f"peak resident memory {entry.peak_bytes / GiB:.2f} GiB", flush=True)
    print(_summary(entries), flush=True)
    return 0 if all(entry.exit_code == 0 for entry in entries) else 1


if __name__ == "__main__":
    sys.exit(main())
