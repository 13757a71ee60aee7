"""What lives only inside a per-row, per-element or per-group callback is no state of a scan."""

from __future__ import annotations

import json
from pathlib import Path

SCRIPTS = Path(__file__).resolve().parents[1] / "scripts"
# Every name bound inside the callbacks of the script: parameters and locals alike.
CALLBACK_NAMES = {"row", "ratio", "score", "label", "grade", "amounts"}


def test_callback_values_get_no_state_and_no_test_while_the_frames_they_feed_do(extension):
    path = SCRIPTS / "per_row_callbacks.py"
    extension.send({"action": "scan", "path": {"file": str(path), "workspace": str(path.parent)}})
    lineage = extension.recv()
    assert lineage["type"] == "df_lineage" and lineage["scan_error"] is None, lineage
    labels = {node["label"] for node in json.loads(lineage["result"])["objects"]}
    assert {"loans", "scored", "shares"} <= labels
    assert labels.isdisjoint(CALLBACK_NAMES)

    recommendations = extension.recv()
    assert recommendations["type"] == "recommendations", recommendations
    records = recommendations["result"]
    tested = {name for record in records
              for bound in record["content"]["metadata"]["parameters"].values()
              for name in bound.get("names", [])}
    assert {"loans", "shares"} <= tested
    assert tested.isdisjoint(CALLBACK_NAMES)
    for record in records:
        reply = extension.request({"action": "test", "test_id": record["test_id"], "path": str(path),
                                   "line_no": record["line_no"], "test_config": record["content"]})
        assert reply["type"] == "test_result" and reply["result"]["test_ran"] is True, (record["code_line"], reply)
