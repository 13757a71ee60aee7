"""A request's grouped fields are read in one place, where it comes in: the relay, its replies and
the handlers take the typed request, and none of them digs into the decoded JSON for those fields."""

import ast
from pathlib import Path

import pytest

from ovix_vantrel.engine.daemons.requests import ScanRequest

PACKAGE = Path(__file__).resolve().parents[3] / "ovix_vantrel"
READER = "get_value_from_json"


def _readers(package: Path) -> set[str]:
    found = set()
    for path in package.rglob("*.py"):
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            called = node.func if isinstance(node, ast.Call) else None
            name = getattr(called, "id", None) or getattr(called, "attr", None)
            if name == READER:
                found.add(path.relative_to(package).as_posix())
    return found


def test_the_scan_request_is_read_in_one_place():
    assert _readers(PACKAGE) == {"engine/daemons/requests.py"}


@pytest.mark.parametrize("payload, file, workspace, refusal", [
    ({"path": {"file": "a.py", "workspace": "/w"}}, "a.py", "/w", None),
    # No file at all is answered as such, whatever else the section holds.
    ({"path": {"workspace": 3}}, None, 3, None),
    # The script's path given as "path" itself, as the other actions give it: said so, with the form a scan takes.
    ({"path": "a.py"}, None, None, 'No file provided: "path" is the text \'a.py\', where a scan names its script '
                                   'as {"path": {"file": SCRIPT, "workspace": FOLDER}}'),
    ({"path": {"file": ["a.py"], "workspace": 3}}, ["a.py"], 3, "path.file must be text, not a JSON array"),
    ({"path": {"file": "a.py", "workspace": {}}}, "a.py", {}, "path.workspace must be text, not a JSON object"),
])
def test_a_scan_request_is_checked_as_it_is_read(payload, file, workspace, refusal):
    assert ScanRequest.read(payload) == ScanRequest(file, workspace, refusal)


# The daemon's program, with every read of a scan request in the daemon's own process told on its output.
_COUNTING_READS = """import os, runpy
from ovix_vantrel.engine.daemons import requests
read, daemon = requests.ScanRequest.read.__func__, os.getpid()
def counted(cls, payload):
    if os.getpid() == daemon:
        print("a scan request read", flush=True)
    return read(cls, payload)
requests.ScanRequest.read = classmethod(counted)
runpy.run_module("ovix_vantrel.engine.daemons.full.daemon", run_name="__main__", alter_sys=True)
"""


def test_the_daemon_reads_a_scan_request_once_on_its_way_through_the_relay_and_its_replies(start_extension):
    extension = start_extension(entry=["-c", _COUNTING_READS])
    script = Path(__file__).resolve().parent / "scripts" / "plain_arithmetic.py"
    extension.scan_script(script)
    assert extension.request({"action": "ping"})["type"] == "pong"
    assert extension.daemon.lines.count("a scan request read") == 1, extension.daemon.lines
