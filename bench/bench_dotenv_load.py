"""Loading a `.env` file of 40,000 entries into the process environment, as the daemon does at start,
against python-dotenv reading the same file and setting its variables one by one through `os.environ`
(each of which walks the whole environment, so the reference grows with the square of the entries).
A second line puts the load of ten times the entries beside ten loads of the first size: linear
growth gives a ratio near 1.

Each round runs in a new interpreter, so that no round starts from an environment an earlier one grew.
"""

from __future__ import annotations

import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench import report, scaled

ENTRIES = 40_000
ROUNDS = 3
LOAD = "from pathlib import Path; import sys; from ovix_vantrel.engine.daemons.utils import load_dotenv_file; " \
       "load_dotenv_file(Path(sys.argv[1]))"
ONE_BY_ONE = "import dotenv, os, sys; [os.environ.__setitem__(k, v) for k, v in " \
             "dotenv.dotenv_values(sys.argv[1], interpolate=False).items()]"
IMPORTS = "import sys; from ovix_vantrel.engine.daemons.utils import load_dotenv_file; import dotenv"


def _seconds(code: str, env_file: Path) -> float:
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code, str(env_file)], check=True)
    return time.perf_counter() - start


def _median(code: str, env_file: Path, rounds: int) -> float:
    times = sorted(_seconds(code, env_file) for _ in range(rounds))
    return times[len(times) // 2]


def _write(folder: Path, name: str, entries: int) -> Path:
    path = folder / name
    path.write_text("".join(f"DOTENV_BENCH_{i}='value {i}'\n" for i in range(entries)))
    return path


def main(size_scale: float = 1.0) -> None:
    entries = scaled(ENTRIES, size_scale)
    rounds = scaled(ROUNDS, size_scale, minimum=1)
    with tempfile.TemporaryDirectory() as folder:
        small, large = _write(Path(folder), "small.env", entries), _write(Path(folder), "large.env", 10 * entries)
        start_up = _median(IMPORTS, small, rounds)
        load = _median(LOAD, small, rounds) - start_up
        one_by_one = _median(ONE_BY_ONE, small, rounds) - start_up
        report(f"load {entries} entries", load, one_by_one, note="reference: os.environ one by one")
        large_load = _median(LOAD, large, rounds) - start_up
        report(f"load {10 * entries} entries", large_load, 10 * load,
               note=f"reference: ten loads of {entries}; near 1.00x is linear")
