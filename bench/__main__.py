"""Run the benchmarks: python -m bench [NAME ...] [--size-scale S]."""

from __future__ import annotations

import argparse
import importlib
import logging
import pkgutil
import sys
from pathlib import Path
from typing import List, Optional, Sequence

PREFIX = "bench_"


def discover() -> List[str]:
    """Names of the benchmark modules (bench/bench_*.py), sorted."""
    folder = str(Path(__file__).resolve().parent)
    return sorted(info.name for info in pkgutil.iter_modules([folder]) if info.name.startswith(PREFIX))


def run(name: str, size_scale: float = 1.0) -> None:
    module = importlib.import_module(f"bench.{name}")
    module.main(size_scale=size_scale)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench", description=__doc__)
    parser.add_argument("names", nargs="*", help="run only benchmarks whose name contains one of these")
    parser.add_argument("--size-scale", type=float, default=1.0, help="multiply every problem size by this (default 1.0)")
    args = parser.parse_args(argv)
    if not args.size_scale > 0:
        parser.error("--size-scale: expected a positive number")

    available = discover()
    chosen = [name for name in available if not args.names or any(want in name for want in args.names)]
    if not chosen:
        print(f"no benchmark matches {args.names}; available: {', '.join(available) or 'none'}", file=sys.stderr)
        return 2
    from bench import READING

    # Warnings and errors only: the engine asks for informational lines when it is first imported,
    # which would bury the results. Set first, its request no longer applies.
    logging.basicConfig(level=logging.WARNING)
    print(READING, flush=True)
    for name in chosen:
        print(f"== {name[len(PREFIX):]}", flush=True)
        run(name, args.size_scale)
    return 0


if __name__ == "__main__":
    sys.exit(main())
