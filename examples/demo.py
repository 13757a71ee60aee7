"""Scan a machine-learning script the way the IDE extension does, and show what the engine found.

    python examples/demo.py [SCRIPT] [--workspace FOLDER] [--timeout SECONDS]

    python examples/demo.py [SCRIPT] --test API       # run this recommended test (e.g. ovix.z_score)

The demo starts the engine daemon on free local ports, plays the extension's part of the
conversation over ZeroMQ (it binds the request port and subscribes to the daemon's replies),
asks for a scan of SCRIPT (by default examples/income_model.py), prints the data lineage and
the recommended tests, runs one recommended test as the IDE does when the user clicks it, sends
the root-cause analysis (RCA) of its issues when it found some, and stops the daemon with "exit".
"""

from __future__ import annotations

import argparse
import json
import math
import os
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import zmq

EXAMPLES = Path(__file__).resolve().parent
DEFAULT_SCRIPT = EXAMPLES / "income_model.py"
DAEMON_MODULE = "ovix_vantrel.engine.daemons.full.daemon"
EXIT_TIMEOUT_S = 15.0
SCAN_FAILURES = ("scan_failure", "lineage_failure", "recommendation_failure")
# The error type of a scan whose process ended otherwise than by a signal (a signal's end is named
# after the signal, "SIGABRT").
PROCESS_ENDED = "ScanProcessEnded"
# The tests the demo runs when none is named: a row-level test first, since its issues come with an RCA,
# on data the script made from other data, whose root cause may lie on an earlier line than its own.
PREFERRED_TESTS = ("ovix.z_score",)


class DemoError(Exception):
    """Something the user should read, not a traceback."""


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Extension:
    """The extension's side: starts the daemon, sends requests, collects replies."""

    def __init__(self, workspace: Path, log_path: Path, startup_timeout: float) -> None:
        self.workspace = workspace
        self.log_path = log_path
        self.startup_timeout = startup_timeout
        self.zmq_context = zmq.Context()
        self.requests = self.zmq_context.socket(zmq.XPUB)
        self.replies = self.zmq_context.socket(zmq.SUB)
        for sock in (self.requests, self.replies):
            sock.setsockopt(zmq.LINGER, 0)
        self.process: subprocess.Popen | None = None

    def __enter__(self) -> Extension:
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self) -> None:
        self.requests.bind("tcp://127.0.0.1:*")
        subscribe_port = self.requests.getsockopt(zmq.LAST_ENDPOINT).decode().rsplit(":", 1)[1]
        publish_port = str(free_port())
        self.log = open_private_log(self.log_path)
        self.process = subprocess.Popen(
            [sys.executable, "-m", DAEMON_MODULE, "--publish-port", publish_port,
             "--subscribe-port", subscribe_port],
            cwd=self.workspace, stdout=self.log, stderr=subprocess.STDOUT,
            env={**os.environ, "PYTHONUNBUFFERED": "1"})
        self.replies.setsockopt(zmq.SUBSCRIBE, b"")
        self.replies.connect(f"tcp://127.0.0.1:{publish_port}")
        first = self.receive(self.startup_timeout, "the daemon to start")
        if first.get("type") != "pong":
            raise DemoError(f"The daemon's first message was not the pong: {first}")
        # Requests sent before the daemon's request socket has subscribed would be lost.
        self._wait(self.requests, self.startup_timeout, "the daemon to subscribe to requests")
        self.requests.recv()

    def _wait(self, sock: zmq.Socket, timeout: float, what: str) -> None:
        deadline = time.monotonic() + timeout
        while not sock.poll(500):
            if self.process.poll() is not None:
                raise DemoError(f"The daemon stopped (status {self.process.returncode}) while waiting "
                                f"for {what}.\n{self.log_tail()}")
            if time.monotonic() > deadline:
                raise DemoError(f"Gave up after {timeout:.0f}s waiting for {what}.\n{self.log_tail()}")

    def send(self, message: dict) -> None:
        self.requests.send_json(message)

    def receive(self, timeout: float, what: str) -> dict:
        self._wait(self.replies, timeout, what)
        return self.replies.recv_json()

    def log_tail(self, lines: int = 15) -> str:
        self.log.flush()
        text = self.log_path.read_text(errors="replace").splitlines()
        return "Last daemon output:\n" + textwrap.indent("\n".join(text[-lines:]), "  ")

    def __exit__(self, *exc_info) -> None:
        if self.process is not None and self.process.poll() is None:
            self.send({"action": "exit"})
            try:
                self.process.wait(timeout=EXIT_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.replies.close()
        self.requests.close()
        self.zmq_context.term()
        if getattr(self, "log", None) is not None:
            self.log.close()


def scan(extension: Extension, script: Path, workspace: Path, timeout: float) -> tuple[dict, dict]:
    """The scan's lineage reply, and its recommendations reply or the failure in its place."""
    extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(workspace)}})
    lineage = None
    while True:
        reply = extension.receive(timeout, f"the scan of {script.name}")
        kind = reply.get("type")
        if kind == "df_lineage":
            lineage = reply
        elif kind == "recommendations":
            return lineage, reply
        elif kind in SCAN_FAILURES:
            if lineage is None:
                raise DemoError(f"The scan failed ({kind}): {reply.get('result')}\n{extension.log_tail()}")
            return lineage, reply


def await_reply(extension: Extension, kinds: tuple[str, ...], timeout: float, what: str) -> dict:
    """The next reply of one of ``kinds``; other replies (progress, logs) are passed over."""
    deadline = time.monotonic() + timeout
    while True:
        reply = extension.receive(max(deadline - time.monotonic(), 0.0), what)
        if reply.get("type") in kinds:
            return reply


def derived_data(lineage: dict | None) -> set[str]:
    """The state ids (without dashes) of the data in the lineage that were made from other data."""
    if not lineage or not isinstance(lineage.get("result"), str):
        return set()
    graph = json.loads(lineage["result"])
    data = {obj["_gvid"]: obj["name"][len("node_"):] for obj in graph.get("objects", [])
            if str(obj.get("name", "")).startswith("node_")}
    parents: dict[int, set[int]] = {}
    for edge in graph.get("edges", []):
        parents.setdefault(edge["head"], set()).add(edge["tail"])
    derived = set()
    for node, state in data.items():
        seen, pending = set(), list(parents.get(node, ()))
        while pending:  # through the calls between two data
            current = pending.pop()
            if current in data:
                derived.add(state)
                break
            if current not in seen:
                seen.add(current)
                pending.extend(parents.get(current, ()))
    return derived


def choose_test(records: list[dict], api: str | None, lineage: dict | None = None) -> dict | None:
    """The recommended test named ``api``; by default a preferred one, on data made from other
    data where there is one, else the first."""
    if api is not None:
        return next((record for record in records if record["ovix_api"] == api), None)
    derived = derived_data(lineage)
    for preferred in PREFERRED_TESTS:
        candidates = [record for record in records if record["ovix_api"] == preferred]
        made_from_other_data = [record for record in candidates if _dataset_state(record) in derived]
        if made_from_other_data or candidates:
            return (made_from_other_data or candidates)[0]
    return records[0] if records else None


def _dataset_state(record: dict) -> str:
    bound = record.get("content", {}).get("metadata", {}).get("parameters", {}).get("dataset", {})
    return str(bound.get("state_id", "")).replace("-", "")


def run_test(extension: Extension, record: dict, script: Path, timeout: float) -> dict:
    """Send the recommended test as the IDE does and return its "test_result" or "test_failure" reply."""
    extension.send({"action": "test", "test_id": record["test_id"], "path": str(script),
                    "line_no": record["line_no"], "test_config": record["content"]})
    return await_reply(extension, ("test_result", "test_failure"), timeout, f"the test {record['ovix_api']}")


def run_rca(extension: Extension, record: dict, rca_config: dict, script: Path, timeout: float) -> dict:
    """Send the RCA of a test's issues, with the configuration that came with its result."""
    extension.send({"action": "rca", "test_id": record["test_id"], "path": str(script),
                    "test_config": record["content"], "rca_config": rca_config})
    return await_reply(extension, ("rca_result", "rca_failure"), timeout, "the RCA")


def print_test_result(record: dict, reply: dict) -> None:
    print(f"\nRan {record['ovix_api']} on {test_target(record)} (line {record['line_no']})")
    if reply["type"] != "test_result":
        print(f"  The test failed to run: {reply['result']}")
        return
    outcome = reply["result"].get("result") or {}
    issues = outcome.get("issues") or []
    print(f"  {len(issues)} issue(s)")
    for issue in issues[:5]:
        # A model's metric issue belongs to no one feature.
        print(f"    {issue.get('feature') or 'the model'}: {issue.get('issue') or issue.get('name') or issue}")
    if len(issues) > 5:
        print(f"    ... and {len(issues) - 5} more")


def print_rca(reply: dict) -> None:
    if reply["type"] != "rca_result":
        print(f"\nRoot-cause analysis failed: {reply['result']}")
        return
    rca = reply["result"]
    print(f"\nRoot-cause analysis: {len(rca['result'])} step(s) tested upstream")
    for line in str(rca["interpretation"]).splitlines():
        if line.strip():
            print(f"  {line.strip()}")


def object_label(obj: dict) -> str:
    return str(obj.get("label") or obj.get("name"))


def describe_object(obj: dict) -> str:
    return f"{object_label(obj)} ({'call' if obj.get('shape') == 'diamond' else 'data'})"


def print_lineage(reply: dict) -> None:
    graph = json.loads(reply["result"])
    objects = graph.get("objects", [])
    edges = graph.get("edges", [])
    by_gvid = {obj.get("_gvid"): obj for obj in objects}
    scopes = [obj for obj in objects if "nodes" in obj]
    in_scope = {gvid for scope in scopes for gvid in scope.get("nodes") or []}
    print(f"\nLineage of {reply['filename']}: {len(objects) - len(scopes)} objects, {len(edges)} edges")
    print("  Objects:")
    for obj in objects:
        if "nodes" not in obj and obj.get("_gvid") not in in_scope:
            print(f"    {describe_object(obj)}")
    for scope in scopes:
        # Objects made inside a user function are drawn inside that function's scope.
        print(f"    inside {object_label(scope)}:")
        for gvid in scope.get("nodes") or []:
            if gvid in by_gvid and "nodes" not in by_gvid[gvid]:
                print(f"      {describe_object(by_gvid[gvid])}")
    rebound = next((object_label(obj) for obj in objects if object_label(obj).endswith("`")), None)
    if rebound is not None:
        name = rebound.rstrip("`")
        print(f"  (A name ending in ` is a variable bound again: {name}` is the value `{name}` took at its next "
              "assignment, drawn apart from the earlier one.)")
    print("  Edges:")
    for edge in edges:
        tail, head = by_gvid.get(edge.get("tail"), {}), by_gvid.get(edge.get("head"), {})
        print(f"    {object_label(tail)}  ->  {object_label(head)}")
    error = reply.get("scan_error")
    if error and process_ended(error):
        # The daemon's own words: how the process ended, and the script's line when it is known.
        print(f"  {error.get('message')}.")
    elif error:
        line = error.get("line_number")
        where = "" if line is None else f" at line {line}"
        print(f"  The script stopped{where}: {error.get('type')}: {error.get('message')}")


def process_ended(scan_error: dict | None) -> bool:
    """Whether a scan's error says that the process the script ran in ended (by a signal, or an exit
    of its own such as `os._exit(3)`) rather than that the script raised an exception."""
    if not scan_error:
        return False
    kind = str(scan_error.get("type"))
    return kind == PROCESS_ENDED or (kind.startswith("SIG") and kind.isupper())


def bound_names(record: dict, role: str) -> str | None:
    """The script's variable names of the object a recommended test is bound to in `role`: the one
    the script wrote where it bound the object first, its other names after."""
    bound = record["content"].get("metadata", {}).get("parameters", {}).get(role)
    if not bound:
        return None
    names = bound["names"]
    return "/".join(names[:1] + sorted(names[1:])) or "(unnamed)"


def test_target(record: dict) -> str:
    model, dataset = bound_names(record, "model"), bound_names(record, "dataset")
    comparison = bound_names(record, "comparison_dataset")
    target = dataset or "(unbound)"
    if comparison:
        # One variable may name several frames (before and after a column was added): the line
        # of the one compared with tells two such tests apart.
        line = record["content"]["metadata"]["parameters"]["comparison_dataset"].get("line_no")
        target = f"{target} vs {comparison}" + ("" if line is None else f" of line {line}")
    return f"{model} on {target}" if model else target


def print_recommendations(reply: dict) -> None:
    records = reply["result"]
    print(f"\nRecommended tests: {len(records)}, most important first (rank, test, objects, line)")
    for record in records:
        print(f"  [{record['rank']}] {record['ovix_api']:<32} {test_target(record):<36} line {record['line_no']}")
    descriptions = {record["ovix_api"]: " ".join(str(record["description"]).split()) for record in records}
    if descriptions:
        print("\nWhat the tests check:")
        for api, description in descriptions.items():
            print(textwrap.fill(f"{api}: {description}", 100, initial_indent="  ", subsequent_indent="      "))


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("script", nargs="?", type=Path, default=DEFAULT_SCRIPT,
                        help="the Python script or notebook to scan (default: %(default)s)")
    parser.add_argument("--workspace", type=Path, default=None,
                        help="the project folder the script runs in (default: the current folder)")
    parser.add_argument("--timeout", type=positive_seconds, default=600.0,
                        help="seconds to wait for each step: start, scan, test, RCA (default: %(default)s)")
    parser.add_argument("--test", metavar="API", default=None,
                        help="the recommended test to run, by its name in the list (default: a row-level "
                             "test when one is recommended, else the first)")
    args = parser.parse_args(argv)
    if not args.script.is_file():
        parser.error(f"script: no such file: {args.script}")
    args.script = args.script.resolve()
    args.workspace = (args.workspace or Path.cwd()).resolve()
    if not args.workspace.is_dir():
        parser.error(f"--workspace: not a folder: {args.workspace}")
    return args


def positive_seconds(text: str) -> float:
    """A --timeout value: a wait of no time, or of negative time, would give up before the daemon started."""
    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if not math.isfinite(seconds) or seconds <= 0:
        raise argparse.ArgumentTypeError(f"{text} is no wait: give a positive number of seconds, such as 600")
    return seconds


def open_private_log(path: Path):
    """The daemon's log, for writing, readable by its owner only: it holds what the scanned script printed,
    which may be anything the script read. A log an earlier run left readable to others is made private too."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_NOFOLLOW", 0), 0o600)
    if hasattr(os, "fchmod"):
        os.fchmod(fd, 0o600)
    return os.fdopen(fd, "wb")


def demo_log_path() -> Path:
    """The daemon's log of the latest demo run: one file per user, which each run replaces, so that runs
    leave nothing behind to pile up."""
    from platformdirs import user_log_path

    folder = user_log_path(appname="ovix_vantrel", appauthor="ovix")
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError:
        # A user without a home folder of their own still gets the log, in a folder only they can read.
        folder = Path(tempfile.mkdtemp(prefix="ovix-demo-"))
    return folder / "demo-daemon.log"


INTERRUPTED_STATUS = 130  # a shell's status for a program ended by Ctrl-C (SIGINT)


def main(argv: list[str] | None = None) -> int:
    # Progress and errors go to two streams; written a line at a time, they keep their order in a file too.
    sys.stdout.reconfigure(line_buffering=True)
    args = parse_args(sys.argv[1:] if argv is None else argv)
    log_path = demo_log_path()
    try:
        return run_demo(args, log_path)
    except KeyboardInterrupt:
        # The daemon was stopped on the way out of the extension's block: only the news is left to tell.
        print(f"\nDemo interrupted (exit status {INTERRUPTED_STATUS}); the daemon has stopped, its output is in "
              f"{log_path}", file=sys.stderr)
        return INTERRUPTED_STATUS


def run_demo(args: argparse.Namespace, log_path: Path) -> int:
    """The demo's run, as `main` describes it; its exit status."""
    unknown_test = None
    test_failed = False
    test_ran = False
    print("Starting the engine daemon")
    try:
        with Extension(args.workspace, log_path, args.timeout) as extension:
            print(f"Scanning {args.script}")
            lineage, recommendations = scan(extension, args.script, args.workspace, args.timeout)
            print_lineage(lineage)
            if recommendations["type"] == "recommendations":
                print_recommendations(recommendations)
                record = choose_test(recommendations["result"], args.test, lineage)
                if record is None and args.test is not None:
                    unknown_test = args.test
                elif record is not None:
                    reply = run_test(extension, record, args.script, args.timeout)
                    print_test_result(record, reply)
                    test_failed = reply["type"] != "test_result"
                    test_ran = not test_failed
                    result = reply["result"] if reply["type"] == "test_result" else {}
                    issues = (result.get("result") or {}).get("issues")
                    if issues and result.get("rca_config"):
                        print_rca(run_rca(extension, record, result["rca_config"], args.script, args.timeout))
            else:
                print(f"\nNo recommendations: {recommendations['result']}")
    except DemoError as error:
        print(f"\nDemo stopped: {error}\nThe daemon's whole output is in {log_path}", file=sys.stderr)
        return 1
    print("\nThe daemon has stopped.")
    # The script ran inside the daemon, so what it printed is in the daemon's output, which is kept.
    print(f"The daemon's output, with what the scanned script printed, is in {log_path}")
    if recommendations["type"] != "recommendations":
        return 1
    if process_ended(lineage.get("scan_error")):
        print(f"The scan did not finish: {lineage['scan_error'].get('message')}.", file=sys.stderr)
        return 1
    if unknown_test is not None:
        # Known only once the recommendations are in, but a bad argument all the same.
        print(f"--test: {unknown_test} is not among the recommended tests.", file=sys.stderr)
        return 2
    if test_failed:
        print(f"The chosen test failed to run; the daemon's log {log_path} says why.", file=sys.stderr)
        return 1
    if not test_ran:
        stopped = (lineage or {}).get("scan_error")
        why = f" (the script stopped at line {stopped.get('line_number')})" \
            if stopped and stopped.get("line_number") is not None else ""
        print(f"No test ran: the scan recommended none{why}.", file=sys.stderr)
        return 1
    print_next_steps()
    return 0


def print_next_steps() -> None:
    command = f"{shown_path(Path(sys.executable))} {shown_path(Path(__file__))}"
    print("\nTo scan your own script or notebook (it runs in the workspace folder, so its data files must be "
          "reachable):")
    print(f"  {command} path/to/train.py --workspace path/to/project")
    print("To run another of the recommended tests, name it as the list does:")
    print(f"  {command} path/to/train.py --test ovix.feature_drift")


def shown_path(path: Path) -> str:
    """The path relative to the current folder when it lies inside it, as a user would type it."""
    try:
        return str(path.absolute().relative_to(Path.cwd()))
    except ValueError:
        return str(path)


if __name__ == "__main__":
    sys.exit(main())
