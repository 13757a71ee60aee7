"""Recommendations and errors of a project split over files name the file and the line they come from."""

from __future__ import annotations

from pathlib import Path

import pytest

PROJECT = Path(__file__).resolve().parents[1] / "scripts" / "wine_project"
SCRIPT = PROJECT / "train.py"
HELPERS = PROJECT / "wine_helpers.py"


def scan(extension, script: Path) -> dict:
    extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(PROJECT)}})
    return extension.recv()


@pytest.mark.parametrize("script, helper_lines", [
    # The helper splits the data it is given: its statements make frames of their own.
    ("train.py", {("wine_helpers.py", 10), ("wine_helpers.py", 12)}),
    # The helper fits the model on expressions: the data of the fit is made where it is called.
    ("fit_train.py", {("fit_helpers.py", 4), ("fit_helpers.py", 6)}),
])
def test_a_recommendation_made_in_a_helper_module_names_its_file_and_line(extension, script, helper_lines):
    assert scan(extension, PROJECT / script)["scan_error"] is None
    records = extension.recv()["result"]
    places = set()
    for record in records:
        file = Path(record.get("path", PROJECT / script))
        where, text = record["code_line"].split(": ", 1)
        assert where == (f"Line {record['line_no']}" if file.name == script else
                         f"Line {record['line_no']} of {file.name}"), record["code_line"]
        # One statement, the one the line holds.
        assert text and "\n" not in text and file.read_text().splitlines()[record["line_no"] - 1].strip(), record
        places.add((file.name, record["line_no"]))
    assert helper_lines <= places and any(name == script for name, _ in places)


def test_an_error_raised_in_a_helper_module_names_that_file(extension):
    error = scan(extension, PROJECT / "broken_train.py")["scan_error"]
    assert (error["type"], error["filename"], error["line_number"]) == ("KeyError", str(HELPERS), 5)


def test_data_a_helper_returns_is_named_as_the_scripts_own_call_named_it(extension):
    assert scan(extension, SCRIPT)["scan_error"] is None
    returned = [record for record in extension.recv()["result"]
                if record.get("path") == str(HELPERS) and record["line_no"] == 12]
    shown = {record["content"]["metadata"]["parameters"]["dataset"]["names"][0] for record in returned}
    assert shown == {"X_train", "X_test", "y_train", "y_test"}
    reply = extension.run_recommended(SCRIPT, next(record for record in returned
                                                   if record["ovix_api"] == "ovix.missing_data"))
    assert reply["type"] == "test_result" and reply["result"]["test_params"]["dataset"] in shown, reply
