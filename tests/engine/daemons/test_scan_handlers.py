"""The scan handler's replies and recommendation records, with a scanner stand-in.

The real scanner's road is covered over sockets in test_scan_road.py; here the stand-ins
make each failure stage happen on purpose.
"""

from __future__ import annotations

import os
import re
from types import SimpleNamespace

import pytest

from ovix_vantrel.engine.daemons.request_handlers import handle_scan
from ovix_vantrel.engine.daemons.scan_store import ScanStore
from ovix_vantrel.engine.daemons.utils import generate_recommendations


class Publisher:
    def __init__(self):
        self.sent = []

    def send_json(self, obj, flags=0, **kwargs):
        self.sent.append(obj)

    def types(self):
        return [message["type"] for message in self.sent]


class ScanResult:
    def __init__(self, states=(), scan_errors=None, lineage=lambda: '{"objects": [], "edges": []}'):
        self.values = list(states)
        self.candidate_test_states = list(states)
        self.scan_errors = scan_errors
        self._lineage = lineage

    def create_full_lineage_graph(self, graph_format="dot"):
        assert graph_format == "json"
        return self._lineage()

    def get_models(self):
        return []


class Scanner:
    def __init__(self, result=None, error=None):
        self.result, self.error, self.calls = result, error, []

    def scan_code(self, code_str, scan_globals=None, scan_locals=None):
        self.calls.append((code_str, scan_globals))
        if self.error is not None:
            raise self.error
        return self.result


class RecommendedTest:
    def __init__(self, alias, rank):
        self.alias, self.rank, self.description = alias, rank, f"about {alias}"

    def to_dict(self):
        return {"alias": self.alias}

    def get_test_rank(self, scan_results):
        return self.rank


class Repository:
    def __init__(self, tests_by_state=None, error=None):
        self.tests_by_state, self.error = tests_by_state or {}, error

    def recommend(self, state):
        if self.error is not None:
            raise self.error
        return self.tests_by_state.get(state.line_no, [])


def state(line_no, text):
    return SimpleNamespace(line_no=line_no, node=SimpleNamespace(as_string=lambda: text))


@pytest.fixture
def script(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path = tmp_path / "train.py"
    path.write_text("df = load()\n")
    return "train.py"


def scan(script, scanner, repository=None, results=None):
    publisher = Publisher()
    results = ScanStore() if results is None else ScanStore(results)
    handle_scan(action_json={"action": "scan", "path": {"file": script}}, code_scanner=scanner,
                recommender_repository=repository or Repository(), scan_results_dict=results,
                publisher_socket=publisher)
    return publisher, results


def test_scan_publishes_lineage_then_recommendations_and_keeps_the_result(script, capsys):
    result = ScanResult([state(1, "df = load()")])
    scanner = Scanner(result)
    publisher, results = scan(script, scanner, Repository({1: [RecommendedTest("nulls", 4)]}))
    assert publisher.types() == ["df_lineage", "recommendations"]
    lineage, recommendations = publisher.sent
    assert lineage == {"type": "df_lineage", "result": '{"objects": [], "edges": []}',
                       "filename": "train.py", "scan_error": None}
    assert recommendations["msg"] == "Scanned train.py" and len(recommendations["result"]) == 1
    assert dict(results) == {os.path.realpath(script): result}
    assert scanner.calls == [("df = load()\n", {"__file__": "train.py"})]
    assert capsys.readouterr().out.splitlines()[1:] == [
        "Scanning Python File: train.py", "Completed scan.", "Scan produced 1 objects.",
        "Getting recommendations from scan...", "Scan produced 1 recommendations."]


def test_script_error_travels_with_the_lineage_naming_the_requested_path(script):
    error = {"type": "ValueError", "message": "bad", "filename": "<string>", "line_number": 3,
             "traceback": "..."}
    result = ScanResult(scan_errors=error)
    publisher, _ = scan(script, Scanner(result))
    assert publisher.types() == ["df_lineage", "recommendations"]
    assert publisher.sent[0]["scan_error"]["filename"] == "train.py"
    assert result.scan_errors["filename"] == "train.py"


@pytest.mark.parametrize("error, shown", [(RuntimeError("scanner broke"), "scanner broke"),
                                          (KeyError(), "KeyError()")])
def test_failed_scan_keeps_the_previous_result(script, error, shown):
    earlier = ScanResult()
    publisher, results = scan(script, Scanner(error=error), results={"train.py": earlier})
    assert publisher.types() == ["scan_failure"]
    failure = publisher.sent[0]
    assert failure["result"] == shown and failure["filename"] == "train.py"
    assert failure["traceback"][-1].startswith(type(error).__name__)
    assert dict(results) == {os.path.realpath(script): earlier}


def test_lineage_failure_stops_before_recommendations(script):
    def broken():
        raise ValueError("")

    publisher, _ = scan(script, Scanner(ScanResult(lineage=broken)))
    assert publisher.sent == [{"type": "lineage_failure", "result": "", "filename": "train.py"}]


def test_recommendation_failure_follows_the_lineage(script):
    publisher, _ = scan(script, Scanner(ScanResult([state(1, "df = load()")])),
                        Repository(error=TypeError("no templates")))
    assert publisher.types() == ["df_lineage", "recommendation_failure"]
    assert publisher.sent[1] == {"type": "recommendation_failure", "result": "no templates",
                                 "filename": "train.py"}


def test_recommendations_are_ranked_stably_with_fresh_ids():
    first, second = state(3, "a = f()"), state(9, "model.fit(a, y)")
    repository = Repository({3: [RecommendedTest("general_a", 4), RecommendedTest("general_b", 3)],
                             9: [RecommendedTest("model_x", 1), RecommendedTest("general_c", 4)]})
    scan_result = ScanResult([first, second])
    records = generate_recommendations(recommender_repository=repository, scan_results=scan_result)
    assert [record["ovix_api"] for record in records] == [
        "ovix.model_x", "ovix.general_b", "ovix.general_a", "ovix.general_c"]
    assert list(records[0]) == ["ovix_api", "description", "code_line", "line_no", "test_id",
                                "content", "rank"]
    assert records[0]["code_line"] == "Line 9: model.fit(a, y)"
    assert re.fullmatch(r"model_x__[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        records[0]["test_id"])
    again = generate_recommendations(recommender_repository=repository, scan_results=scan_result)
    assert {r["test_id"] for r in records}.isdisjoint(r["test_id"] for r in again)


def test_a_state_without_a_statement_takes_its_line_from_the_scanned_file(tmp_path):
    script = tmp_path / "train.py"
    script.write_text("import numpy as np\nX = np.ones((3, 2))\nmodel.fit(X, y)\n")
    hooked = SimpleNamespace(line_no=3, node=None)
    repository = Repository({3: [RecommendedTest("model_x", 1)]})
    (record,) = generate_recommendations(recommender_repository=repository,
                                         scan_results=ScanResult([hooked]), source_path=str(script))
    assert record["code_line"] == "Line 3: model.fit(X, y)"
    (record,) = generate_recommendations(recommender_repository=repository, scan_results=ScanResult([hooked]))
    assert record["code_line"] == "Line 3: "
