"""The scan road over real sockets: the real scanner, lineage export and recommenders."""

from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parent / "scripts"


def scan(extension, path, workspace=None):
    request = {"action": "scan", "path": {"file": str(path)}}
    if workspace is not None:
        request["path"]["workspace"] = str(workspace)
    extension.send(request)
    return extension.recv(), extension.recv()


def lineage_labels(lineage_reply):
    graph = json.loads(lineage_reply["result"])
    gvids = {obj["_gvid"] for obj in graph["objects"]}
    assert all(edge["tail"] in gvids and edge["head"] in gvids for edge in graph["edges"])
    return {obj.get("label") for obj in graph["objects"]}


def test_scan_gives_the_lineage_then_the_recommendations(extension):
    script = SCRIPTS / "small_pipeline.py"
    lineage, recommendations = scan(extension, script, SCRIPTS)
    assert lineage["type"] == "df_lineage" and lineage["filename"] == str(script)
    assert lineage["scan_error"] is None
    assert {"frame", "features", "labels"} <= lineage_labels(lineage)
    assert recommendations["type"] == "recommendations", recommendations
    assert recommendations["filename"] == str(script)


def test_scan_recommends_ranked_tests_bound_to_the_script(extension):
    script = SCRIPTS / "small_pipeline.py"
    _, recommendations = scan(extension, script, SCRIPTS)
    assert recommendations["type"] == "recommendations", recommendations
    assert recommendations["msg"] == f"Scanned {script}"
    records = recommendations["result"]
    assert records, "the pool has tests for a table and a fitted model"
    assert [record["rank"] for record in records] == sorted(record["rank"] for record in records)
    assert all(record["ovix_api"] == f"ovix.{record['content']['alias']}" for record in records)
    assert all(record["code_line"].startswith(f"Line {record['line_no']}: ") for record in records)
    assert records[0]["content"]["category"] == "model"


def test_a_script_that_raises_still_gives_its_lineage_and_error(extension):
    script = SCRIPTS / "stops_halfway.py"
    lineage, recommendations = scan(extension, script)
    assert lineage["type"] == "df_lineage"
    error = lineage["scan_error"]
    assert (error["type"], error["message"], error["filename"], error["line_number"]) == (
        "ValueError", "stopped on purpose", str(script), 5)
    assert {"frame", "doubled"} <= lineage_labels(lineage)
    assert recommendations["type"] == "recommendations", recommendations
    extension.daemon.wait_for_line(lambda line: line == "Scan produced 2 objects.")


@pytest.mark.parametrize("request_, expected", [
    ({"action": "scan_cell", "cellId": "c1", "code": "", "filename": "book.ipynb"},
     {"type": "scan_cell_failure", "result": "Bad request"}),
    ({"action": "scan_cell", "code": "x = 1", "filename": "book.ipynb"},
     {"type": "scan_cell_failure", "result": "Bad request"}),
])
def test_incomplete_cell_scan_is_a_bad_request(extension, request_, expected):
    assert extension.request(request_) == expected


def test_cell_scan_outside_a_notebook_shell_fails(extension):
    reply = extension.request({"action": "scan_cell", "cellId": "c1", "code": "x = 1",
                               "filename": "book.ipynb"})
    assert (reply["type"], reply["filename"]) == ("scan_failure", "book.ipynb")
    assert reply["traceback"][-1] == f"RuntimeError: {reply['result']}\n"
    assert reply["result"].startswith("No IPython shell runs this daemon")


def test_the_script_runs_in_the_environment_the_daemon_started_with_not_its_env_file(start_extension, tmp_path):
    # The `.env` file holds the daemon's own settings and the agents' keys: what it sets never reaches the
    # script, which sees the value it would see run alone, and the interpreter the daemon sets for Spark.
    data_dir = tmp_path / "home0" / "data" / "ovix_vantrel"
    data_dir.mkdir(parents=True)
    (data_dir / ".env").write_text("OVIX_PROBE='from-file'\n")
    extension = start_extension({"OVIX_PROBE": "from-environment"})
    extension.send({"action": "scan", "path": {"file": str(SCRIPTS / "show_environment.py")}})
    assert extension.recv()["type"] == "df_lineage"
    line = extension.daemon.wait_for_line(lambda text: text.startswith("environment:"))
    assert line == f"environment: from-environment {sys.executable}"


@pytest.mark.parametrize("notebook_name", ["two_cells.ipynb", "text_cells.ipynb"])
def test_notebook_file_is_scanned_as_its_joined_code_cells(extension, notebook_name):
    notebook = SCRIPTS / notebook_name  # cell sources as lists of lines, or each as one text
    lineage, recommendations = scan(extension, notebook)
    assert lineage["type"] == "df_lineage" and lineage["scan_error"] is None
    assert {"table", "halved"} <= lineage_labels(lineage)
    assert recommendations["type"] == "recommendations"


def test_a_notebook_finds_the_kernel_names_and_its_shell_commands_are_skipped_with_a_note(extension):
    notebook = SCRIPTS / "kernel_names.ipynb"
    lineage, recommendations = scan(extension, notebook)
    assert lineage["type"] == "df_lineage" and lineage["scan_error"] is None, lineage["scan_error"]
    assert {"table", "halved"} <= lineage_labels(lineage)
    assert recommendations["type"] == "recommendations"
    skipped = [line for line in extension.daemon.lines if line.startswith("Skipped the shell command")]
    assert skipped == [f"Skipped the shell command on line {line} of cell {cell} of {notebook}: shell commands do not "
                       "run under the scan" for cell, line in ((0, 1), (1, 2))]


def _printed(extension, prefix: str, count: int) -> list[str]:
    """The first `count` lines the daemon printed that start with `prefix`, once there are that many."""
    extension.daemon.wait_for_line(
        lambda line: line.startswith(prefix) and sum(text.startswith(prefix) for text in extension.daemon.lines) >= count)
    return [line[len(prefix):] for line in extension.daemon.lines if line.startswith(prefix)][:count]


def test_a_command_line_script_runs_as_alone_and_leaves_the_daemon_as_it_was(extension):
    shown = SCRIPTS / "show_process_state.py"
    assert scan(extension, shown, SCRIPTS)[0]["scan_error"] is None
    script = SCRIPTS / "argparse_main.py"
    lineage, recommendations = scan(extension, script, SCRIPTS)
    # Its own path is its whole command line, and `sys.exit(main())` of a main that returned 0 ends it well.
    assert lineage["scan_error"] is None, lineage["scan_error"]
    assert "table" in lineage_labels(lineage)
    assert recommendations["type"] == "recommendations"
    assert _printed(extension, "argparse script rows: ", 1) == ["4"]
    assert scan(extension, shown, SCRIPTS)[0]["scan_error"] is None
    before, after = (json.loads(text) for text in _printed(extension, "process state: ", 2))
    assert before == after
    assert before["argv"] == [str(shown)] and before["first_warning_filter"] != "error"
    assert before["numpy_errors"]["divide"] == "warn"


def test_an_annotated_binding_names_its_value_as_a_plain_one_does(extension):
    lineage, _ = scan(extension, SCRIPTS / "annotated_binding.py", SCRIPTS)
    graph = json.loads(lineage["result"])
    labels = {obj["_gvid"]: obj.get("label") for obj in graph["objects"] if "nodes" not in obj}
    circles = {obj["_gvid"] for obj in graph["objects"] if obj.get("shape") == "circle"}
    feeding: dict[int, set[int]] = {}
    for edge in graph["edges"]:
        feeding.setdefault(edge["head"], set()).add(edge["tail"])

    def upstream(gvid: int) -> set[str]:
        seen, pending = set(), list(feeding.get(gvid, ()))
        while pending:
            node = pending.pop()
            if node not in seen:
                seen.add(node)
                pending.extend(feeding.get(node, ()))
        return {named(node) for node in seen & circles}

    def named(gvid: int) -> str:
        # Every value of a name is drawn apart by its marks (`clean`, `clean\``): the name is the rest.
        return labels[gvid].rstrip("`")

    def upstream_of(label: str) -> set[str]:
        # What the helper returns is drawn under the name its caller bound it to, beside that binding.
        return set().union(*(upstream(gvid) for gvid in circles if named(gvid) == label)) - {label}

    assert upstream_of("clean") == {"frame", "merged", "raw"}
    assert upstream_of("plain") == {"frame", "raw"}
    assert all(labels[gvid] not in ("", "Assign") for gvid in circles) and "" not in labels.values()
