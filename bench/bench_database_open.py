"""A new project's library database opened on a first run: `projects.open` on a fresh SQLite file (the
schema created, the migrations recorded, the installation's identity, its user and the project stored),
each round in a fresh interpreter, as a user's first program meets it.

Two figures per round: the open alone, once the library and its database layer are loaded and the
records' mappers configured (every run that writes pays those, whatever the file holds: the first
snapshot does), and the whole first call, which also loads and configures the layer. Reference: the
same schema made by plain sqlite3 in the same interpreter (the tables' CREATE statements as SQLAlchemy
writes them, run in one transaction and committed) on a fresh file. Goal: the open within 0.1 s.
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from bench import report, scaled

ROUNDS = 7
GOAL_SECONDS = 0.1
ROOT = Path(__file__).resolve().parents[1]

# One round: argv[1] is a fresh folder; prints the seconds of the three steps as JSON.
_CHILD = r"""
import json, sqlite3, sys, time
from pathlib import Path
folder = Path(sys.argv[1])
from ovix_vantrel.core import projects
start = time.perf_counter()
from sqlalchemy.dialects import sqlite as sqlite_dialect
from sqlalchemy.orm import configure_mappers
from sqlalchemy.schema import CreateIndex, CreateTable
from ovix_vantrel.core.db.models import Base
configure_mappers()
loaded = time.perf_counter() - start
statements = []
for table in Base.metadata.sorted_tables:
    statements.append(str(CreateTable(table).compile(dialect=sqlite_dialect.dialect())))
    statements.extend(str(CreateIndex(index).compile(dialect=sqlite_dialect.dialect())) for index in table.indexes)
start = time.perf_counter()
connection = sqlite3.connect(folder / "plain.db", isolation_level=None)
connection.execute("BEGIN IMMEDIATE")
for statement in statements:
    connection.execute(statement)
connection.execute("COMMIT")
connection.close()
plain = time.perf_counter() - start
start = time.perf_counter()
projects.open("first")
opened = time.perf_counter() - start
print(json.dumps({"loaded": loaded, "plain": plain, "open": opened}))
"""


def _round(folder: Path) -> dict:
    environment = dict(os.environ, OVIX_VANTREL_DSN=f"sqlite:///{folder / 'library.db'}")
    completed = subprocess.run([sys.executable, "-c", _CHILD, str(folder)], cwd=ROOT, env=environment,
                               capture_output=True, text=True, check=True)
    return json.loads(completed.stdout.strip().splitlines()[-1])


def main(size_scale: float = 1.0) -> None:
    rounds = scaled(ROUNDS, size_scale, minimum=3)
    results = []
    with tempfile.TemporaryDirectory() as name:
        for k in range(rounds):
            folder = Path(name) / f"round{k}"
            folder.mkdir()
            results.append(_round(folder))
    opened = statistics.median(result["open"] for result in results)
    plain = statistics.median(result["plain"] for result in results)
    loaded = statistics.median(result["loaded"] for result in results)
    load = os.getloadavg()[0]
    report("first-run open of a new project's database", opened, plain,
           f"reference: its schema by plain sqlite3, same process; {'within' if opened <= GOAL_SECONDS else 'OVER'} "
           f"the goal of at most {GOAL_SECONDS} s; fresh interpreters, median of {rounds}, load {load:.1f}")
    print(f"{'  with the database layer loaded first':<44} {(opened + loaded) * 1e3:10.2f} ms (loading and "
          f"configuring the records {loaded * 1e3:.2f} ms, paid by every run that writes)", flush=True)
