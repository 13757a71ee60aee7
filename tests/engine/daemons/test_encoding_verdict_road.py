"""The engine's UTF-8 verdict on a scanned frame against the library's own check of the same column."""

from __future__ import annotations

import copy
import runpy
import textwrap

import pytest

from ovix_vantrel.core.metrics.mixed_datatypes.metrics import check_utf_8_encoding

# Digit text as a table read with dtype=str holds it (with and without gaps), text with accents,
# a lone surrogate, and a column the builder would read as numbers but for one entry.
SCRIPT = textwrap.dedent('''\
    import pandas as pd

    survey = pd.DataFrame({
        "PID": ["1", "2", "3", "4", "5", "6", "7", "8"],
        "educ": ["3", "1", None, "7", "2", "3", float("nan"), "4"],
        "town": ["Zürich", "Genève", "Łódź", None, "Malmö", "Orléans", "Köln", "Åre"],
        "note": ["fine", "a\\ud800b", "ok", "fine", None, "ok", "fine", "ok"],
        "code": ["12", "7", "x1", "4", "", "5", "9", "10"],
        "income": ["1.5", "2.25", "-3", "4e2", "5", "6", "7", "8"],
    })
    print(len(survey))
''')
COLUMNS = ["PID", "educ", "town", "note", "code", "income"]


@pytest.fixture
def script(tmp_path):
    path = tmp_path / "survey.py"
    path.write_text(SCRIPT, encoding="utf-8")
    return path


def test_the_engine_utf_8_verdict_is_the_library_check_of_the_column_as_the_script_holds_it(extension, script):
    frame = runpy.run_path(str(script))["survey"]
    expected = {column: check_utf_8_encoding(dataset=frame[column]).value for column in COLUMNS}
    # The table holds both verdicts, so that an engine that judged every column alike is caught.
    assert expected == {"PID": 1, "educ": 1, "town": 1, "note": 0, "code": 1, "income": 1}

    extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(script.parent)}})
    assert extension.recv()["type"] == "df_lineage"
    recommendations = extension.recv()
    assert recommendations["type"] == "recommendations", recommendations
    record = next(record for record in recommendations["result"] if record["content"]["alias"] == "utf_8_encoding")
    config = copy.deepcopy(record["content"])
    config["parameters"]["features"] = COLUMNS
    reply = extension.request({"action": "test", "test_id": "utf8", "path": str(script),
                               "line_no": record["line_no"], "test_config": config})
    assert reply["type"] == "test_result", reply
    result = reply["result"]["result"]
    flagged = {issue["feature"]: issue["metric_value"] for issue in result["issues"]}
    assert flagged == {column: 0 for column, value in expected.items() if value == 0}
    assert [(row["total_issues_tested"], row["issues_found"]) for row in result["issue_summary"]] == [(6, 1)]
