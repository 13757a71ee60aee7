"""The daemon's side: which of a worker's replies the daemon relays, and the answers it gives itself
for a request a worker cannot finish. Run in the daemon's process; pure functions of the request and
the replies, touching no process, socket or handle.
"""

from __future__ import annotations

import os
from typing import Any

from ovix_vantrel.engine.daemons.scan_workers.common import ENDED_TYPE, FINAL_REPLY_TYPES, REPLY_TYPES
from ovix_vantrel.engine.daemons import utils as daemon_utils
from ovix_vantrel.engine.daemons.requests import ScanRequest

def _notebook_cell(scan: ScanRequest, line: int | None) -> dict[str, int]:
    """Where a scanned notebook's line lies (see `cell_position`); empty for a script."""
    file_path, workspace = scan.file, scan.workspace
    if line is None or not isinstance(file_path, str) or not daemon_utils.is_notebook(file_path):
        return {}
    path = os.path.join(workspace if isinstance(workspace, str) else os.getcwd(), file_path)
    try:
        return daemon_utils.cell_position(daemon_utils.notebook_cell_starts(path), line)
    except (OSError, ValueError):
        return {}


def answered(request: dict, published: list[str]) -> str | None:
    """The reply kind among `published` that answered `request` whole, if one did."""
    final = FINAL_REPLY_TYPES.get(request.get("action"), ())
    return next((kind for kind in published if kind in final), None)


def failure_replies(request: dict, text: str, published: list[str], kind: str = ENDED_TYPE,
                     line: int | None = None, scan_ran: bool = True, scan: ScanRequest | None = None) -> list[dict]:
    """The replies that answer `request` when it cannot be finished, as `text` says, after replies of
    the types in `published` went out. A scan whose script ran is answered with a lineage whose error
    says where it ended; one that never ran (`scan_ran` false), with a "scan_failure". A request
    already answered whole (its worker ended before it said it was done) is not answered again. `scan`:
    the scan request as read where it came in, read here where it is not given."""
    action = request.get("action")
    if answered(request, published) is not None:
        return []
    # A chat turn names its file under "filename", every other request under "path".
    path = request.get("filename") if action == "llm_chat" else request.get("path")
    test_id = request.get("test_id")
    if action == "scan":
        scan = scan or ScanRequest.read(request)
        file_path = scan.file
        if not scan_ran and not published:
            return [{"type": "scan_failure", "result": text, "filename": file_path}]
        if "df_lineage" not in published:
            from ovix_vantrel.engine.implementations.scanner.scan_results import CodeScannerResult

            scan_error = {"type": kind, "message": text, "filename": file_path, "line_number": line,
                          "traceback": None, **_notebook_cell(scan, line)}
            return [{"type": "df_lineage", "result": CodeScannerResult().create_full_lineage_graph(graph_format="json"),
                     "filename": file_path, "scan_error": scan_error},
                    {"type": "recommendations", "msg": f"Scanned {file_path}", "result": [], "filename": file_path}]
        return [{"type": "recommendation_failure", "result": text, "filename": file_path}]
    again = f"{text}: scan {path} again"
    if action == "test":
        return [{"type": "test_failure", "result": again, "test_id": test_id, "filename": path}]
    if action == "rca":
        return [{"type": "rca_failure", "result": {"state": "error", "result": again, "test_id": test_id,
                                                   "filename": path}}]
    if action == "run_dsa":
        return [{"type": "dsa_failure", "result": {"state": "error", "result": again, "test_id": test_id},
                 "filename": path}]
    if action == "run_assessment_agent":
        return [{"type": "assessment_error", "result": {"state": "error", "result": [again + "\n"]},
                 "filename": path}]
    return [{"type": "llm_chat_response", "filename": request.get("filename", "unknown"), "error": again}]


def _named(reply: dict, field: str) -> list[Any]:
    """The values a reply gives `field`, at its top and in its result."""
    result = reply.get("result")
    return [holder[field] for holder in (reply, result) if isinstance(holder, dict) and field in holder]


def reply_refusal(request: dict, reply: dict, published: list[str] = (), scan: ScanRequest | None = None) -> str | None:
    """Why a worker's `reply` is not one to the `request` it serves, after replies of the kinds in
    `published`, if it is not: a kind that request has not, another file or test than the request's,
    a kind it had already or one before the reply it follows, or any reply once the request was
    answered whole. `scan`: the scan request as read where it came in."""
    action = request.get("action")
    kind = reply.get("type")
    if kind not in REPLY_TYPES.get(action, ()):
        return f"a {kind!r} reply to a {action!r} request"
    first = answered(request, list(published))
    if first is not None:
        return f"a {kind!r} reply to a {action!r} request that a {first!r} reply answered"
    file_path = (scan or ScanRequest.read(request)).file if action == "scan" else \
        request.get("filename") if action == "llm_chat" else request.get("path")
    files = _named(reply, "filename")
    tests = _named(reply, "test_id") if action in ("test", "rca", "run_dsa") else []
    for named in files:
        if named != file_path:
            return f"a {kind!r} reply for the file {named!r}, not for {file_path!r}"
    for named in tests:
        if named != request.get("test_id"):
            return f"a {kind!r} reply for the test {named!r}, not for {request.get('test_id')!r}"
    if not files and not tests:
        return f"a {kind!r} reply that names no file or test"
    # One reply of each kind, in the order the request's handler sends them: whatever else comes on
    # the worker's channel (the script in it can write there) never answers a request twice.
    if kind in published and action in FINAL_REPLY_TYPES:
        return f"a second {kind!r} reply to a {action!r} request"
    if action == "scan" and kind in ("recommendations", "recommendation_failure") and "df_lineage" not in published:
        return f"a {kind!r} reply to a 'scan' request before its 'df_lineage' reply"
    return None
