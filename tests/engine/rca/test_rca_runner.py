"""The lineage RCA runner with a counting stand-in for the test runner, and the recommender's pool."""

from __future__ import annotations

import logging
import uuid
from collections import Counter
from pathlib import Path
from types import SimpleNamespace

import pandas as pd
import pydantic
import pytest
from rca_helpers import frame, link

from ovix_vantrel.engine.entities.rca_config import OvixDataset, OvixTestContext, RCAConfig
from ovix_vantrel.engine.entities.results import EntityTestResult
from ovix_vantrel.engine.implementations.rca import OvixLineageRCARunner, OvixRCARecommender
from ovix_vantrel.engine.implementations.rca.ovix_rca_runner import (
    InvalidRCAContextError,
    UnknownRCAEntryPointError,
    UnknownTestError,
    run_test_with_context,
)
from ovix_vantrel.engine.rca import RCAConfigTestPool
from ovix_vantrel.engine.test_pool import ConfigTestPool


class CountingRunner:
    """Stands in for the test runner: counts runs and reports an "age" issue on every frame named in ``failing``."""

    def __init__(self, failing):
        self.failing = failing
        self.runs = Counter()

    def run(self, test_config, logs_storage=None):
        dataset = test_config.parameters["dataset"]
        self.runs[(test_config.alias, dataset, test_config.parameters.get("threshold"))] += 1
        rows = [{"name": "high", "feature": "age"}] if dataset in self.failing else []
        return EntityTestResult(run_id=uuid.uuid4(), test_name=test_config.alias, test_params=test_config.parameters,
                                test_started=None, result=(pd.DataFrame(), pd.DataFrame(rows), pd.DataFrame()))


@pytest.fixture
def counting(monkeypatch):
    def install(*failing):
        runner = CountingRunner({state.object_id for state in failing})
        monkeypatch.setattr(OvixLineageRCARunner, "_test_runner", staticmethod(lambda scan: runner))
        return runner
    return install


def plan(graph, nodes, config=None):
    return RCAConfig.model_validate({"tests": {"nodes": nodes, "config": config or {node: {} for node in nodes}},
                                     "rca": {"graph": graph, "default_entrypoint": "A"}})


UP = {"condition": "failure", "switch_to_parent_context": True, "feature_filter": True}


def test_a_diamond_runs_each_node_context_and_test_once(counting):
    root, middle, child = frame("root", age=[1.0]), frame("middle", age=[1.0]), frame("child", age=[1.0])
    link(root, middle)
    link(middle, child)
    runner = counting(child, middle)
    diamond = plan([["A", "B"], ["A", "C"], ["B", "D"], ["C", "D"], ["D", "D", UP]],
                   {label: ["z_score", "outliers"] for label in "ABCD"},
                   # A threshold per node tells the counting runner which node ran a test.
                   {label: {"z_score": {"threshold": float(index)}, "outliers": {"threshold": float(index)}}
                    for index, label in enumerate("ABCD")})
    results = OvixLineageRCARunner.run(rca_config=diamond,
                                       test_context=OvixTestContext(dataset=OvixDataset.from_scanned_state(child)),
                                       code_scanner_result=None)
    assert set(runner.runs.values()) == {1}
    assert runner.runs[("z_score", child.object_id, 3.0)] == 1 and runner.runs[("z_score", root.object_id, 3.0)] == 1
    assert sum(runner.runs.values()) == 4 * 2 + 2 * 2  # every node on the child, then D on middle and root
    assert len(results.results) == 12
    assert [key[2] for key in results.results][:2] == ["z_score", "outliers"]
    terminal = results.get_terminal_node_context()
    assert [(context.dataset.name, features) for context, _, features in terminal] == [("middle", {"age"})] * 2


def test_runner_errors(counting):
    counting()
    state = frame("df", age=[1.0])
    context = OvixTestContext(dataset=OvixDataset.from_scanned_state(state), entrypoint="Z")
    simple = plan([["A", "T"]], {"A": ["z_score"]})
    with pytest.raises(UnknownRCAEntryPointError) as caught:
        OvixLineageRCARunner.run(rca_config=simple, test_context=context, code_scanner_result=None)
    assert str(caught.value) == 'The entry point "Z" provided in the contextis not present in the RCA graph.'
    context.entrypoint = None
    with pytest.raises(UnknownTestError, match="Unable to find test 'get_validator'"):
        OvixLineageRCARunner.run(rca_config=plan([["A", "T"]], {"A": ["get_validator"]}), test_context=context,
                                 code_scanner_result=None)
    with pytest.raises(InvalidRCAContextError, match="No valid context for node A."):
        OvixLineageRCARunner.run(rca_config=simple, test_context=None, code_scanner_result=None)


def failed(test_name, threshold, rows=1):
    issues = pd.DataFrame([{"name": "high", "feature": "age"}] * rows) if rows else pd.DataFrame(columns=["name"])
    return EntityTestResult(run_id=uuid.uuid4(), test_name=test_name, test_params={"threshold": threshold},
                            test_started=None, result=(pd.DataFrame(), issues, pd.DataFrame()))


def test_the_recommender_binds_its_own_copy_and_says_none_otherwise():
    recommender = OvixRCARecommender()
    first, second = recommender.recommend(failed("z_score", 0.1)), recommender.recommend(failed("z_score", 0.2))
    assert first is not second
    assert first.tests.config["A"]["z_score"] == {"threshold": 0.1}
    assert second.tests.config["A"]["z_score"] == {"threshold": 0.2}
    assert recommender.rca_config_pool["z_score"].rca_config.tests.config["A"]["z_score"] == {}
    no_result = failed("z_score", 0.1)
    no_result.result = None
    for result in (failed("z_score", 0.1, rows=0), no_result, failed("Z_SCORE", 0.1), failed("unknown", 0.1)):
        assert recommender.recommend(result) is None


def test_the_packaged_pool_covers_every_test_of_the_test_pool():
    from ovix_vantrel.engine.test_pool.config_test_pool import ConfigTestPool

    pool = RCAConfigTestPool()
    assert {test.alias for test in ConfigTestPool().list_all_configs} <= set(pool.cfgs_lookup)


def entry(name, threshold):
    return ('{"test_name": "%s", "test_version": "1.0.0", "rca_config": {"tests": {"nodes": {"A": ["%s"]}, '
            '"config": {"A": {"%s": {"threshold": %s}}}}, "rca": {"graph": [["A", "T"]], '
            '"default_entrypoint": "A"}}}' % (name, name, name, threshold))


def test_pool_sources(tmp_path):
    (tmp_path / "one.json").write_text(f"[{entry('x', 1)}, {entry('y', 1)}, {entry('y', 2)}]")
    (tmp_path / ".hidden.json").write_text(f"[{entry('z', 1)}]")
    (tmp_path / "caps.JSON").write_text(f"[{entry('w', 1)}]")
    pool = RCAConfigTestPool(tmp_path)
    assert len(pool.cfgs) == 4 and len(pool) == 3 and "w" not in pool
    assert pool["y"].rca_config.tests.config["A"]["y"] == {"threshold": 2}
    assert len(RCAConfigTestPool(tmp_path / "one.json")) == 0 and len(RCAConfigTestPool(Path("/nonexistent"))) == 0
    assert len(RCAConfigTestPool("[]")) == 0
    with pytest.raises(KeyError, match="nothing"):
        pool["nothing"]
    (tmp_path / "bad.json").write_text('[{"test_name": "v", "test_version": "1.0", "rca_config": {}}]')
    with pytest.raises(pydantic.ValidationError):
        RCAConfigTestPool(tmp_path)


class FeatureRecorder:
    """Stands in for the test runner: records the features each run was given, and finds nothing."""

    def __init__(self):
        self.features = []

    def run(self, test_config, logs_storage=None):
        self.features.append(test_config.parameters["features"])
        return EntityTestResult(run_id=uuid.uuid4(), test_name=test_config.alias, test_params=test_config.parameters,
                                test_started=None, result=(pd.DataFrame(), pd.DataFrame(), pd.DataFrame()))


PRICES = [1.5, 1200.0, 3.25]
AS_TEXT = ["1.50", "1,200.00", "3.25"]


@pytest.mark.parametrize("alias, base, comparison, run_with", [
    # Numbers on both sides: compared.
    ("distribution_change", {"price": PRICES}, {"price": PRICES}, [["price"]]),
    # The text the numbers were made from, beside numbers: no comparison of them, so not run.
    ("distribution_change", {"price": AS_TEXT}, {"price": PRICES}, []),
    ("feature_drift", {"price": AS_TEXT}, {"price": PRICES}, []),
    # Text on both sides: a drift of categories, compared.
    ("feature_drift", {"price": AS_TEXT}, {"price": AS_TEXT}, [["price"]]),
    # Of two columns, the one of one kind on both sides.
    ("feature_drift", {"price": AS_TEXT, "rooms": [1, 2, 3]}, {"price": PRICES, "rooms": [2, 2, 3]}, [["rooms"]]),
], ids=["numbers", "text and numbers", "drift of text and numbers", "drift of text", "one column of one kind"])
def test_a_test_of_two_data_runs_on_the_columns_it_can_compare_at_a_node(alias, base, comparison, run_with):
    template = next(test for test in ConfigTestPool().list_all_configs if test.alias == alias)
    context = OvixTestContext(dataset=OvixDataset.from_scanned_state(frame("back", 5, **base), is_base=True),
                              comparison_dataset=OvixDataset.from_scanned_state(frame("made", 2, **comparison),
                                                                                is_base=False),
                              base_features=list(base))
    config = SimpleNamespace(tests=SimpleNamespace(config={"node": {}}))
    runner = FeatureRecorder()
    _, has_issues, _ = run_test_with_context(alias, template, config, context, "node", runner,
                                             logging.getLogger(__name__), None)
    assert runner.features == run_with and not has_issues


def _picked_lineage(pick_from_edit: bool, part_rewrites: bool):
    """A reference, an edit of some rows, the whole those rows were put back into and a part picked
    from it: the part and the edited rows drift from the reference, the whole (diluted) does not."""
    reference = frame("reference", 1, age=[40.0, 41.0, 42.0, 43.0, 44.0, 45.0])
    clean = frame("clean", 2, age=[40.0, 41.0, 42.0])
    clean.value.index = [0, 1, 2]
    edited = frame("edited", 3, age=[-1.0e6, 44.0, 45.0])
    edited.value.index = [3, 4, 5]
    whole = frame("whole", 4, age=[40.0, 41.0, 42.0, -1.0e6, 44.0, 45.0])
    part = frame("part", 5, age=[-1.0e6, 44.0] if pick_from_edit else [40.0, 41.0])
    part.value.index = [3, 4] if pick_from_edit else [0, 1]
    if part_rewrites:
        part.value["age"] = part.value["age"] + 1.0
    for parent, child in ((reference, clean), (reference, edited), (clean, whole), (edited, whole), (whole, part)):
        link(parent, child)
    return reference, edited, whole, part


@pytest.mark.parametrize("pick_from_edit, part_rewrites, blamed", [
    # Rows picked as they are: their drift was written by the edit, which the whole dilutes.
    (True, False, "edited"),
    # The part wrote values of its own: its statement made what it holds.
    (True, True, "part"),
    # The part holds none of the edited rows: the edit's drift is not the part's.
    (False, False, "part"),
], ids=["picked rows", "rewritten rows", "rows of another step"])
def test_a_drift_the_whole_dilutes_is_followed_past_it_to_the_rows_the_part_picked(counting, pick_from_edit,
                                                                                   part_rewrites, blamed):
    reference, edited, whole, part = _picked_lineage(pick_from_edit, part_rewrites)
    counting(part, edited)
    assert _age_drift_blamed_on(part, reference) == blamed


def _age_drift_blamed_on(tested, comparison) -> str:
    """The name of the state the root cause of a drift of "age" between two data is at."""
    drift = plan([["A", "A", UP]], {"A": ["feature_drift"]})
    context = OvixTestContext(dataset=OvixDataset.from_scanned_state(tested, is_base=True),
                              comparison_dataset=OvixDataset.from_scanned_state(comparison, is_base=False),
                              base_features=["age"])
    results = OvixLineageRCARunner.run(rca_config=drift, test_context=context, code_scanner_result=None)
    states = results.root_cause_states()
    assert set(states) == {"age"}
    return states["age"].state_name


class PairRunner(CountingRunner):
    """Reports an "age" issue on every (data, comparison) pair named in ``failing``."""

    def run(self, test_config, logs_storage=None):
        pair = (test_config.parameters["dataset"], test_config.parameters.get("comparison_dataset"))
        rows = [{"name": "high", "feature": "age"}] if pair in self.failing else []
        return EntityTestResult(run_id=uuid.uuid4(), test_name=test_config.alias, test_params=test_config.parameters,
                                test_started=None, result=(pd.DataFrame(), pd.DataFrame(rows), pd.DataFrame()))


def _written_then_picked(pick: str, between: str):
    """Ages of 40 members, those of the 10 in club "c" multiplied by an edit, the whole after a step
    `between`, a copy of it and a part of 20 rows picked from the copy: all 10 of club "c" (`pick` "by
    club") or 5 of them, their share of the whole (`pick` "in share")."""
    ages = [30.0 + (index * 7) % 23 for index in range(40)]
    clubs = ["c" if index % 4 == 0 else "d" for index in range(40)]
    given = frame("given", 1, age=ages, club=clubs)
    marked = frame("marked", 2, age=[age * 1000 if club == "c" else age for age, club in zip(ages, clubs)],
                   club=clubs)
    values = marked.value["age"]
    whole = frame("whole", 3, club=clubs, age={
        "a copy": values, "a unit change": values / 1000.0,
        "a shuffle of the values": values.sample(frac=1.0, random_state=3).to_numpy()}.get(between, values))
    if between == "pieces put back together":
        # Each club's rows taken apart and concatenated again, in another order.
        pieces = [frame(f"club_{club}", 3, age=values[marked.value["club"] == club].to_numpy(),
                        club=[club] * int((marked.value["club"] == club).sum())) for club in ("d", "c")]
        for piece, club in zip(pieces, ("d", "c")):
            piece.value.index = marked.value.index[marked.value["club"] == club]
            link(marked, piece)
        whole = frame("whole", 3, age=pd.concat([piece.value["age"] for piece in pieces]),
                      club=pd.concat([piece.value["club"] for piece in pieces]))
        for piece in pieces:
            link(piece, whole)
    if between == "a split put back together":
        # Random halves, each holding some of the part's rows, concatenated in the order of their labels.
        halves = [frame(f"half_{half}", 3, age=values.iloc[half::2], club=marked.value["club"].iloc[half::2])
                  for half in (0, 1)]
        for half in halves:
            link(marked, half)
        joined = pd.concat([half.value for half in halves]).sort_index()
        whole = frame("whole", 3, age=joined["age"], club=joined["club"])
        for half in halves:
            link(half, whole)
    if between == "some rows repeated":
        # Every eighth row twice, its label with it.
        repeated = marked.value.loc[marked.value.index.repeat([2 if index % 8 == 0 else 1 for index in range(40)])]
        whole = frame("whole", 3, age=repeated["age"], club=repeated["club"])
    kept = frame("kept", 4, age=whole.value["age"], club=whole.value["club"])
    in_club = [index for index in range(40) if clubs[index] == "c"]
    others = [index for index in range(40) if clubs[index] != "c"]
    rows = in_club + others[:10] if pick == "by club" else in_club[:5] + others[:15]
    picked = kept.value[kept.value.index.isin(rows)]
    part = frame("part", 5, age=picked["age"].to_numpy(), club=picked["club"].to_numpy())
    part.value.index = picked.index
    links = ((given, marked), (whole, kept), (kept, part))
    for parent, child in links + (((marked, whole),) if not between.startswith(("pieces", "a split")) else ()):
        link(parent, child)
    return given, marked, whole, part


@pytest.mark.parametrize("pick, between, blamed", [
    # The part holds every edited row and the whole a quarter: its drift from the whole is the edit's.
    ("by club", "a copy", "marked"),
    # A step that maps every row alike keeps which rows the edit wrote.
    ("by club", "a unit change", "marked"),
    # Rows taken apart and put together again are followed into the piece holding each.
    ("by club", "pieces put back together", "marked"),
    # Copies of a row hold its values: the n-th copy picked is the n-th copy of its label.
    ("by club", "some rows repeated", "marked"),
    # Compared with the edited table itself: halves that each hold some of the part's rows show nothing.
    ("by club", "a split put back together", "marked"),
    # The part holds the edited rows in their share: the edit is not what sets it apart.
    ("in share", "a copy", "part"),
    # Values put in other rows: what the edit wrote cannot be told above them.
    ("by club", "a shuffle of the values", "part"),
])
def test_a_part_that_picked_the_rows_an_edit_wrote_is_explained_by_the_edit(monkeypatch, pick, between, blamed):
    given, marked, whole, part = _written_then_picked(pick, between)
    comparison = marked if between == "a split put back together" else whole
    runner = PairRunner({(part.object_id, comparison.object_id), (marked.object_id, given.object_id)})
    monkeypatch.setattr(OvixLineageRCARunner, "_test_runner", staticmethod(lambda scan: runner))
    assert _age_drift_blamed_on(part, comparison) == blamed
