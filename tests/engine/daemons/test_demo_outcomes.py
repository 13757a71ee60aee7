"""What the demo prints of a test's result and the exit status it ends with, on the replies the daemon gives."""

from __future__ import annotations

import contextlib
import importlib.util
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parents[3] / "examples" / "demo.py"


@pytest.fixture
def demo():
    spec = importlib.util.spec_from_file_location("demo_under_test", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


RECORD = {"ovix_api": "ovix.z_score", "test_id": "t1", "line_no": 3, "content": {"metadata": {"parameters": {}}}}


STOPPED_AT_LINE_1 = {"scan_error": {"type": "FileNotFoundError", "message": "no such file: 'a.csv'", "line_number": 1}}


@pytest.mark.parametrize("lineage, records, reply, status, message", [
    ({}, [RECORD], {"type": "test_result", "result": {"result": {"issues": []}}}, 0, None),
    ({}, [RECORD], {"type": "test_failure", "result": "the frame is gone"}, 1, "The chosen test failed to run"),
    # The script stopped before it made any data: nothing was recommended, so no test ran.
    (STOPPED_AT_LINE_1, [], None, 1, "No test ran: the scan recommended none (the script stopped at line 1)"),
    ({}, [], None, 1, "No test ran"),
])
def test_the_demo_exits_with_failure_when_the_chosen_test_fails_or_none_ran(
        demo, monkeypatch, tmp_path, capsys, lineage, records, reply, status, message):
    script = tmp_path / "train.py"
    script.write_text("x = 1\n")
    monkeypatch.setattr(demo, "Extension", lambda *arguments: contextlib.nullcontext())
    monkeypatch.setattr(demo, "scan", lambda *arguments: (lineage, {"type": "recommendations", "result": records}))
    monkeypatch.setattr(demo, "print_lineage", lambda lineage: None)
    monkeypatch.setattr(demo, "print_recommendations", lambda recommendations: None)
    monkeypatch.setattr(demo, "test_target", lambda record: "raw")
    monkeypatch.setattr(demo, "run_test", lambda *arguments: reply)
    assert demo.main([str(script), "--workspace", str(tmp_path)]) == status
    captured = capsys.readouterr()
    if message is None:
        assert captured.err == "" and "To scan your own script" in captured.out
    else:
        assert message in captured.err and "To scan your own script" not in captured.out


def test_a_model_issue_is_printed_as_the_models(demo, capsys):
    issues = [{"feature": None, "name": "true_pos_rate_below_threshold"}, {"feature": "age", "name": "z score outlier"}]
    demo.print_test_result(dict(RECORD), {"type": "test_result", "result": {"result": {"issues": issues}}})
    out = capsys.readouterr().out
    assert "    the model: true_pos_rate_below_threshold\n" in out and "    age: z score outlier\n" in out


@pytest.mark.parametrize("error, shown", [
    ({"type": "ScanProcessEnded", "message": "The scan's process ended with exit status 3", "line_number": None},
     "  The scan's process ended with exit status 3.\n"),
    ({"type": "SIGABRT", "message": "The scan's process was ended by the signal SIGABRT (Aborted) while the script "
      "ran its line 9", "line_number": 9},
     "  The scan's process was ended by the signal SIGABRT (Aborted) while the script ran its line 9.\n"),
    ({"type": "ValueError", "message": "bad", "line_number": None}, "  The script stopped: ValueError: bad\n"),
    ({"type": "ValueError", "message": "bad", "line_number": 4}, "  The script stopped at line 4: ValueError: bad\n"),
])
def test_the_lineage_says_how_the_scan_stopped_and_never_at_an_unknown_line(demo, capsys, error, shown):
    demo.print_lineage({"result": '{"objects": [], "edges": []}', "filename": "train.py", "scan_error": error})
    out = capsys.readouterr().out
    assert out.endswith(shown) and "line None" not in out


def test_the_note_on_names_bound_again_speaks_of_the_scanned_scripts_name(demo, capsys):
    graph = '{"objects": [{"_gvid": 0, "label": "sales"}, {"_gvid": 1, "label": "sales`"}], "edges": []}'
    demo.print_lineage({"result": graph, "filename": "train.py", "scan_error": None})
    out = capsys.readouterr().out
    assert "sales` is the value `sales` took at its next assignment" in out and "records" not in out
