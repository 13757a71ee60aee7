"""Real scans of example scripts give lineage JSON the IDE can draw."""

from __future__ import annotations

import json
import os
from pathlib import Path

import pydot
import pytest

from ovix_vantrel.engine.utils import dot_to_json

REPOSITORY = Path(__file__).parents[3]
SCRIPTS = sorted(
    [path for path in (REPOSITORY / "examples").glob("*.py") if path.name != "demo.py"]
    + [path for path in (Path(__file__).parent / "scripts").glob("*.py") if path.name != "no_data.py"]
)


def scan(script: Path, monkeypatch):
    from ovix_vantrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    monkeypatch.chdir(script.parent)
    return DebuggerCodeScanner().scan_code(script.read_text(), scan_globals={"__file__": str(script)})


def check_lineage(lineage: dict) -> None:
    objects, edges = lineage["objects"], lineage["edges"]
    assert [obj["_gvid"] for obj in objects] == list(range(1, len(objects) + 1))
    assert [edge["_gvid"] for edge in edges] == list(range(len(edges)))
    names = [obj["name"] for obj in objects]
    assert len(names) == len(set(names))
    node_ids = {obj["_gvid"] for obj in objects if "nodes" not in obj}
    assert all(edge["tail"] in node_ids and edge["head"] in node_ids for edge in edges)
    assert all(set(obj["nodes"]) <= {o["_gvid"] for o in objects} for obj in objects if "nodes" in obj)


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda path: path.name)
def test_scanned_lineage_json_is_complete(script, monkeypatch):
    result = scan(script, monkeypatch)
    assert result.scan_errors is None
    lineage = json.loads(result.create_full_lineage_graph("json"))
    assert lineage["objects"], "the script makes data"
    check_lineage(lineage)

    parsed = pydot.graph_from_dot_data(result.create_full_lineage_graph("dot"))[0]
    reparsed = json.loads(dot_to_json.generate_json_lineage(parsed))
    check_lineage(reparsed)
    assert [obj["name"] for obj in reparsed["objects"]] == [obj["name"] for obj in lineage["objects"]]


def test_nested_calls_are_drawn_in_clusters(monkeypatch):
    result = scan(Path(__file__).parent / "scripts" / "nested_calls.py", monkeypatch)
    objects = json.loads(result.create_full_lineage_graph("json"))["objects"]
    clusters = {obj["label"]: obj for obj in objects if "nodes" in obj}
    assert {"load", "clean", "split", "for k in range(3):"} <= set(clusters)
    loop_id = clusters["for k in range(3):"]["_gvid"]
    assert loop_id in clusters["clean"]["nodes"]


@pytest.fixture
def command_outputs(tmp_path, monkeypatch):
    outputs = tmp_path / "out"
    outputs.mkdir()
    monkeypatch.setattr(dot_to_json, "DOT_OUTPUT", str(outputs / "dot_to_json.dot"))
    monkeypatch.setattr(dot_to_json, "JSON_OUTPUT", str(outputs / "dot_to_json.json"))
    monkeypatch.chdir(REPOSITORY)  # the command moves into the script's folder
    return outputs


def test_command_without_argument(command_outputs, capsys):
    assert dot_to_json.main(["dot_to_json"]) == 1
    assert capsys.readouterr().err == "Usage: dot_to_json script.py\n"
    assert list(command_outputs.iterdir()) == []


def test_command_writes_both_files_from_a_relative_path(command_outputs):
    relative = os.path.relpath(Path(__file__).parent / "scripts" / "nested_calls.py", REPOSITORY)
    assert dot_to_json.main(["dot_to_json", relative]) == 0
    assert Path.cwd() == Path(__file__).parent / "scripts"
    dot_text = (command_outputs / "dot_to_json.dot").read_text()
    assert dot_text.startswith('digraph "full-lineage"')
    check_lineage(json.loads((command_outputs / "dot_to_json.json").read_text()))


def test_command_on_a_script_without_data(command_outputs, tmp_path):
    script = Path(__file__).parent / "scripts" / "no_data.py"
    assert dot_to_json.main(["dot_to_json", str(script)]) == 0
    assert (command_outputs / "dot_to_json.json").read_text() == '{"objects": [], "edges": []}'


def test_command_replaces_a_planted_link_instead_of_following_it(command_outputs, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    (command_outputs / "dot_to_json.dot").symlink_to(victim)
    assert dot_to_json.main(["dot_to_json", str(Path(__file__).parent / "scripts" / "no_data.py")]) == 0
    assert victim.read_text() == "keep me"
    assert not (command_outputs / "dot_to_json.dot").is_symlink()
    assert sorted(path.name for path in command_outputs.iterdir()) == ["dot_to_json.dot", "dot_to_json.json"]
