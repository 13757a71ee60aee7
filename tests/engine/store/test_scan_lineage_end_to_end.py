"""Real scans of example scripts give lineage JSON the IDE can draw."""

from __future__ import annotations

import json
import os
import stat
import tempfile
from pathlib import Path

import pydot
import pytest

from ovix_vantrel.engine.implementations.scanner import lineage_command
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
def temp_folder(tmp_path, monkeypatch):
    """The temporary folder the command writes under, inside the test's own folder."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    monkeypatch.chdir(REPOSITORY)  # the command moves into the script's folder
    return folder


def run_command(script: str, capsys) -> tuple[Path, Path]:
    """The two files one run of the command wrote, as it printed them."""
    capsys.readouterr()
    assert lineage_command.main(["dot_to_json", script]) == 0
    dot_path, json_path = (Path(line) for line in capsys.readouterr().out.splitlines()[-2:])
    return dot_path, json_path


def test_command_without_argument(temp_folder, capsys):
    assert lineage_command.main(["dot_to_json"]) == 1
    assert capsys.readouterr().err == "Usage: dot_to_json script.py\n"
    assert list(temp_folder.iterdir()) == []


def test_command_writes_both_files_from_a_relative_path(temp_folder, capsys):
    relative = os.path.relpath(Path(__file__).parent / "scripts" / "nested_calls.py", REPOSITORY)
    dot_path, json_path = run_command(relative, capsys)
    assert Path.cwd() == Path(__file__).parent / "scripts"
    assert (dot_path.name, json_path.name) == ("dot_to_json.dot", "dot_to_json.json")
    assert dot_path.read_text().startswith('digraph "full-lineage"')
    check_lineage(json.loads(json_path.read_text()))


def test_command_on_a_script_without_data(temp_folder, capsys):
    _, json_path = run_command(str(Path(__file__).parent / "scripts" / "no_data.py"), capsys)
    assert json_path.read_text() == '{"objects": [], "edges": []}'


def test_each_run_writes_into_a_private_folder_of_its_own(temp_folder, tmp_path, capsys):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    for name in ("dot_to_json.dot", "dot_to_json.json"):  # the names a shared folder once held
        (temp_folder / name).symlink_to(victim)
    script = str(Path(__file__).parent / "scripts" / "no_data.py")
    first, second = run_command(script, capsys), run_command(script, capsys)
    assert victim.read_text() == "keep me"
    folders = {first[0].parent, first[1].parent}, {second[0].parent, second[1].parent}
    assert len(folders[0]) == len(folders[1]) == 1 and folders[0] != folders[1]
    for (folder,) in folders:
        assert folder.parent == temp_folder and stat.S_IMODE(folder.stat().st_mode) == 0o700
        assert sorted(path.name for path in folder.iterdir()) == ["dot_to_json.dot", "dot_to_json.json"]
