"""From root causes to a fixed script, over a real scan: queries per failed test, reconciliation
of several fixes per dataset, and writing the fixes in."""

from __future__ import annotations

import asyncio
import logging
import uuid
from pathlib import Path
from types import SimpleNamespace

import pandas as pd
import pytest
from agent_doubles import Script, scripted_agent_class
from scripted_models import code_snippets

from ovix_vantrel.agent import agent_utils
from ovix_vantrel.agent.agent_utils import (
    SingleCodeFixWithOrigin,
    _get_codefix_region_for_state,
    apply_reconciled_fixes,
    run_agent_code_fix,
    run_agent_code_fix_reconciliations,
)
from ovix_vantrel.agent.code_fix_base_agent import AbstractCodeFixAgent, InvalidPythonCodeError, SingleCodeFix
from ovix_vantrel.agent.code_reconciliation_base_agent import (
    AbstractCodeFixReconciliationAgent,
    ReconciledSingleCodeFix,
)
from ovix_vantrel.agent.fix_checks import MalformedReplyError
from ovix_vantrel.agent.metadata_summaries import failed_test_story
from ovix_vantrel.engine.entities.results import EntityTestResult
from ovix_vantrel.engine.entities.test_config import EntityTest
from ovix_vantrel.engine.utils.code_utils import CodeFixRegion

SCRIPT_PATH = Path(__file__).parent / "scripts" / "three_frames.py"
SOURCE = SCRIPT_PATH.read_text()


@pytest.fixture(scope="module")
def scan():
    from ovix_vantrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    result = DebuggerCodeScanner().scan_code(SOURCE, scan_globals={"__file__": str(SCRIPT_PATH)})
    frames = {name: result.get_dataframe_state(name) for name in ("raw", "clean", "wide")}
    return SimpleNamespace(result=result, **frames, ids={name: state.object_id for name, state in frames.items()})


def failed_result(name: str, feature: str = "age") -> EntityTestResult:
    test = EntityTest(name=name, category="univariate", parameters={"dataset": 1}, number_of_datasets_required=1,
                      number_of_models_required=0, description=f"{name} finds problems", feature_type=[],
                      version="2.0.0", active=True)
    summary = pd.DataFrame({"name": ["high"], "features": [[feature]], "measure": ["z"]})
    issues = pd.DataFrame({"value": [4.0], "threshold": [(0.0, 3.0)]})
    return EntityTestResult(run_id=uuid.uuid4(), test_name=name, test_params={}, test_started=None,
                            result=(pd.DataFrame(), issues, summary), test=test)


class RootCauses:
    """The terminal contexts an analysis found: (dataset object id, test result, features)."""

    def __init__(self, *terminals) -> None:
        self.terminals = terminals

    def get_terminal_node_context(self):
        return [(SimpleNamespace(dataset=SimpleNamespace(object_id=object_id)), result, set(features))
                for object_id, result, features in self.terminals]


def fix_answer(*pairs) -> dict:
    return {"code_fixes": [{"object_id": object_id, "code_fix": code, "code_fix_description": f"fix {code}"}
                           for object_id, code in pairs]}


def code_fix_agent(script: Script) -> AbstractCodeFixAgent:
    return scripted_agent_class(AbstractCodeFixAgent, script)(api_key="sk-test")


def answer_by_dataset(fixes_by_name: dict, scan) -> callable:
    """An answer naming, for every snippet the query shows, the fix scripted for that dataset."""

    def answer(messages, info):
        shown = messages[-1].instructions
        return fix_answer(*[(object_id, fixes_by_name[name]) for name, object_id in scan.ids.items()
                            if object_id in dict(code_snippets(shown))])

    return answer


def test_one_query_per_failed_test_with_every_root_cause_dataset(scan):
    age_test, city_test = failed_result("z_score"), failed_result("missing", "city")
    issues = {
        age_test: (scan.wide, RootCauses((scan.ids["raw"], age_test, {"age"}), (scan.ids["clean"], age_test, {"age"}))),
        city_test: (scan.clean, RootCauses((scan.ids["raw"], city_test, {"city"}))),
    }
    script = Script(*[answer_by_dataset({"raw": "raw = pd.DataFrame({'age': [20.0]})", "clean": "clean = raw"},
                                        scan)] * 2)
    fixes = asyncio.run(run_agent_code_fix(scan_results=scan.result, source_code=SOURCE, issues=issues,
                                           agent=code_fix_agent(script)))
    assert len(script.requests) == 2
    # The two queries run concurrently: the one for the age test is either request.
    [first_query] = [messages[-1] for messages in script.requests
                     if "The test **z_score** was executed." in messages[-1].instructions]
    assert first_query.parts[-1].content.endswith(
        "These are the packages imported in my script: import pandas as pd\n\nDo not reinterpret the metadata; "
        "use the summaries exactly as written.\n\nOutput the corrected Python code snippets and a short explanation "
        "explaining why the code was fixed.\n")
    assert "associated with the following features: age." in first_query.instructions
    # The same fix text for raw from both tests stays once, carrying the later origin.
    assert list(fixes) == [scan.ids["raw"], scan.ids["clean"]]
    [raw_fix] = fixes[scan.ids["raw"]]
    assert raw_fix.originating_test is city_test.test and raw_fix.originating_state is scan.clean
    assert raw_fix.code_fix_description == "fix raw = pd.DataFrame({'age': [20.0]})"
    assert [fix.originating_test.name for fix in fixes[scan.ids["clean"]]] == ["z_score"]


def test_tests_without_a_usable_dataset_send_no_query_and_the_pairing_follows(scan):
    first, second, third = failed_result("first"), failed_result("second"), failed_result("third")
    issues = {
        first: (scan.raw, RootCauses((scan.ids["raw"], first, {"age"}))),
        # No id, an id the scan does not hold: nothing to fix.
        second: (scan.clean, RootCauses((None, second, set()), (12345, second, set()))),
        third: (scan.wide, RootCauses((scan.ids["wide"], third, {"age"}))),
    }
    script = Script(answer_by_dataset({"raw": "raw = pd.DataFrame()", "wide": "wide = clean"}, scan),
                    answer_by_dataset({"raw": "raw = pd.DataFrame()", "wide": "wide = clean"}, scan))
    fixes = asyncio.run(run_agent_code_fix(scan_results=scan.result, source_code=SOURCE, issues=issues,
                                           agent=code_fix_agent(script)))
    assert {object_id: [(fix.originating_test.name, fix.originating_state) for fix in group]
            for object_id, group in fixes.items()} == {scan.ids["raw"]: [("first", scan.raw)],
                                                       scan.ids["wide"]: [("third", scan.wide)]}


def test_a_query_covers_the_first_root_causes_and_logs_how_many_it_left_out(scan, monkeypatch, caplog):
    monkeypatch.setattr(agent_utils, "ROOT_CAUSES_PER_FIX", 2)
    found = failed_result("z_score")
    # Unreachable datasets take no place; one named again stays in it.
    root_causes = RootCauses((None, found, {"age"}), (scan.ids["wide"], found, {"age"}), (12345, found, {"age"}),
                             (scan.ids["clean"], found, {"age"}), (scan.ids["raw"], found, {"age"}),
                             (scan.ids["wide"], found, {"city"}))
    with caplog.at_level(logging.INFO, logger=agent_utils.__name__):
        regions, stories, frames = agent_utils.collect_root_cause_datasets(root_causes, scan.result)
    assert list(regions) == list(stories) == list(frames) == [scan.ids["wide"], scan.ids["clean"]]
    assert stories[scan.ids["wide"]]["terminal_features_set"] == {"city"}
    assert "covers the first 2 root-cause datasets and leaves out 1 more" in caplog.text


def test_a_dataset_named_twice_is_sent_once_with_the_later_summary(scan):
    early, late = failed_result("early"), failed_result("late", "city")
    issues = {early: (scan.raw, RootCauses((scan.ids["raw"], early, {"age"}), (scan.ids["raw"], late, {"city"})))}
    script = Script(fix_answer((scan.ids["raw"], "raw = pd.DataFrame()")))
    asyncio.run(run_agent_code_fix(scan_results=scan.result, source_code=SOURCE, issues=issues,
                                   agent=code_fix_agent(script)))
    shown = script.first_request.instructions
    # The later root cause's features, told with the failed test's own result.
    assert shown.count("<test_metadata>") == 1 and "The test **early** was executed." in shown
    assert "root cause in the datasets for this test are associated with the following features: city." in shown


def test_failed_queries_are_logged_and_the_others_kept(scan, caplog):
    tests = [failed_result(f"t{index}") for index in range(3)]
    issues = {test: (scan.raw, RootCauses((scan.ids["raw"], test, {"age"}))) for test in tests}
    # Concurrent queries reach the model in the event loop's order: answer by the test shown.
    code_by_test = {"t0": "raw = pd.DataFrame()", "t1": "raw = (", "t2": "raw = pd.DataFrame().copy()"}

    def answer(messages, info):
        test_name = messages[0].instructions.split("The test **", 1)[1].split("**", 1)[0]
        return fix_answer((scan.ids["raw"], code_by_test[test_name]))

    with caplog.at_level(logging.ERROR, logger="ovix_vantrel.agent.agent_utils"):
        fixes = asyncio.run(run_agent_code_fix(scan_results=scan.result, source_code=SOURCE, issues=issues,
                                               agent=code_fix_agent(Script(*[answer] * 5))))
    assert [fix.code_fix for fix in fixes[scan.ids["raw"]]] == ["raw = pd.DataFrame()", "raw = pd.DataFrame().copy()"]
    assert [record.getMessage() for record in caplog.records] == [
        "Agent query failed: Agent failed to produce valid Python code after multiple attempts. Its last reply: "
        "Syntax error on line 1: '(' was never closed"]


@pytest.mark.parametrize("answer, error, message", [
    (lambda ids: fix_answer((ids["raw"], "raw = (")), InvalidPythonCodeError,
     "Agent failed to produce valid Python code after multiple attempts. Its last reply: Syntax error on line 1: "
     "'(' was never closed"),
    (lambda ids: {"code_fixes": [{"object_id": "raw", "code_fix_description": "d"}]}, MalformedReplyError,
     "The model's reply did not have the expected shape after multiple attempts: code_fixes.0.object_id: Input "
     "should be a valid integer, unable to parse string as an integer; code_fixes.0.code_fix: Field required"),
], ids=["invalid-code", "malformed-record"])
def test_every_query_failing_raises_the_first_failure(scan, caplog, answer, error, message):
    tests = [failed_result("a"), failed_result("b")]
    issues = {test: (scan.raw, RootCauses((scan.ids["raw"], test, {"age"}))) for test in tests}
    script = Script(*[answer(scan.ids)] * 6)
    with caplog.at_level(logging.ERROR, logger="ovix_vantrel.agent.agent_utils"):
        with pytest.raises(error) as caught:
            asyncio.run(run_agent_code_fix(scan_results=scan.result, source_code=SOURCE, issues=issues,
                                           agent=code_fix_agent(script)))
    assert str(caught.value) == message
    assert [record.getMessage() for record in caplog.records] == [f"Agent query failed: {message}"] * 2


def test_no_agent_and_none_available(scan, llm_environment):
    with pytest.raises(ValueError, match="^Unable to get agent instance and none has been provided.$"):
        asyncio.run(run_agent_code_fix(scan_results=scan.result, source_code=SOURCE, issues={}))


def test_nothing_to_fix_asks_nothing(scan):
    script = Script()
    assert asyncio.run(run_agent_code_fix(scan_results=scan.result, source_code=SOURCE, issues={},
                                          agent=code_fix_agent(script))) == {}
    assert script.requests == []


def test_queries_already_started_are_cancelled_when_a_later_one_cannot_be_built(scan):
    good, bad = failed_result("good"), failed_result("bad")

    class Unreadable(RootCauses):
        def get_terminal_node_context(self):
            raise RuntimeError("analysis lost")

    started = []

    class Recording(scripted_agent_class(AbstractCodeFixAgent, Script())):
        async def query_async(self, prompt, code_context):
            started.append(asyncio.current_task())
            await asyncio.sleep(3600)

    async def run():
        await run_agent_code_fix(scan_results=scan.result, source_code=SOURCE, agent=Recording(api_key="k"), issues={
            good: (scan.raw, RootCauses((scan.ids["raw"], good, {"age"}))), bad: (scan.raw, Unreadable())})

    async def run_and_collect():
        with pytest.raises(RuntimeError, match="analysis lost"):
            await run()
        pending = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
        await asyncio.sleep(0)
        return [(task.done(), task.cancelled()) for task in pending]

    assert asyncio.run(run_and_collect()) == [(True, True)]
    assert started == []  # cancelled before it ever ran


def test_region_of_a_state(scan):
    assert _get_codefix_region_for_state(scan.clean) == CodeFixRegion(
        code="clean = raw.dropna()", start_line=4, start_column=0, end_line=4, end_column=20)
    # Columns count characters: "ü" is one, not the two bytes the parser counts.
    assert _get_codefix_region_for_state(scan.raw).end_column == len(SOURCE.splitlines()[2])
    # Seen on its last line, the statement of `wide` begins on the line before; its text is the file's own.
    assert scan.wide.line_no == 6
    assert _get_codefix_region_for_state(scan.wide) == CodeFixRegion(
        code="wide = (clean\n        .assign(age2=clean.age * 2))", start_line=5, start_column=0, end_line=6,
        end_column=36)
    nodeless = scan.clean.model_copy(update={"node": None})
    with pytest.raises(ValueError, match=r"^Unable to get CodeFixRegion for \{'clean'\}$"):
        _get_codefix_region_for_state(nodeless)


# --------------------------------------------------------------------------- reconciliation

def proposed(object_id: int, *codes: str) -> list[SingleCodeFix]:
    return [SingleCodeFix(object_id=object_id, code_fix=code, code_fix_description=f"fix {code}") for code in codes]


def merge_answer(object_id: int, code: str) -> dict:
    return {"object_id": object_id, "code_fix": code, "code_fix_description": "merged",
            "reconciliation_description": "both"}


def reconciler(script: Script) -> AbstractCodeFixReconciliationAgent:
    return scripted_agent_class(AbstractCodeFixReconciliationAgent, script)(api_key="sk-test")


def test_single_fixes_come_first_and_merges_are_filed_under_their_own_dataset(scan):
    raw, clean, wide = scan.ids["raw"], scan.ids["clean"], scan.ids["wide"]
    # The model writes another dataset's id into its answer: the merge still belongs to clean.
    script = Script(merge_answer(raw, "clean = raw.dropna(subset=['age'])"))
    reconciled = asyncio.run(run_agent_code_fix_reconciliations(
        scan_results=scan.result, source_code=SOURCE, agent=reconciler(script),
        code_fixes_by_state={raw: proposed(raw, "raw = raw"), clean: proposed(clean, "clean = raw", "clean = raw.copy()"),
                             wide: proposed(wide, "wide = clean")}))
    assert list(reconciled) == [raw, wide, clean]
    assert reconciled[raw] == ReconciledSingleCodeFix(object_id=raw, code_fix="raw = raw", code_fix_description=
                                                      "fix raw = raw",
                                                      reconciliation_description="None needed for single fix")
    assert reconciled[clean].object_id == clean and reconciled[clean].code_fix == "clean = raw.dropna(subset=['age'])"
    assert reconciled.not_reconciled == {}
    assert "<code>\n```python\nclean = raw.copy()\n```\n    </code>" in script.first_request.instructions


def test_a_failed_merge_is_logged_and_reported(scan, caplog):
    raw, clean = scan.ids["raw"], scan.ids["clean"]
    script = Script(*[merge_answer(clean, "clean = (")] * 3)
    with caplog.at_level(logging.ERROR, logger="ovix_vantrel.agent.agent_utils"):
        reconciled = asyncio.run(run_agent_code_fix_reconciliations(
            scan_results=scan.result, source_code=SOURCE, agent=reconciler(script),
            code_fixes_by_state={clean: proposed(clean, "clean = raw", "clean = raw.copy()"),
                                 raw: proposed(raw, "raw = raw")}))
    assert list(reconciled) == [raw]
    failure = ("Agent failed to produce valid Python code after multiple attempts. Its last reply: Syntax error on "
               "line 1: '(' was never closed.")
    assert reconciled.not_reconciled == {clean: failure}
    assert [record.getMessage() for record in caplog.records] == [f"Fixes of dataset {clean} not reconciled: {failure}"]


def test_several_fixes_without_a_scanned_statement_are_reported_not_merged(scan):
    script = Script()
    reconciled = asyncio.run(run_agent_code_fix_reconciliations(
        scan_results=scan.result, source_code=SOURCE, agent=reconciler(script),
        code_fixes_by_state={777: proposed(777, "a = 1", "a = 2")}))
    assert dict(reconciled) == {} and reconciled.not_reconciled == {777: "no scanned statement to fix"}
    assert script.requests == []


@pytest.mark.parametrize("object_id, message", [
    ("clean", r"^No code fixes found for \{'clean'\}$"),
    (424242, r"^Unknown dataset with id 424242.$"),
])
def test_an_empty_fix_list_ends_the_reconciliation(scan, object_id, message):
    object_id = scan.ids.get(object_id, object_id)
    raw = scan.ids["raw"]
    started = []

    class Recording(scripted_agent_class(AbstractCodeFixReconciliationAgent, Script())):
        async def run(self, code_context):
            started.append(code_context)
            await asyncio.sleep(3600)

    with pytest.raises(ValueError, match=message):
        asyncio.run(run_agent_code_fix_reconciliations(
            scan_results=scan.result, source_code=SOURCE, agent=Recording(api_key="k"),
            code_fixes_by_state={raw: proposed(raw, "raw = raw", "raw = raw.copy()"), object_id: []}))
    assert started == []


def test_no_reconciliation_agent(scan, llm_environment):
    with pytest.raises(ValueError, match="^Unable to create reconciliation agent and none and been provided.$"):
        asyncio.run(run_agent_code_fix_reconciliations(scan_results=scan.result, source_code=SOURCE,
                                                       code_fixes_by_state={}))


# --------------------------------------------------------------------------- application

def reconciled_fix(object_id: int, code: str) -> ReconciledSingleCodeFix:
    return ReconciledSingleCodeFix(object_id=object_id, code_fix=code, code_fix_description="d",
                                   reconciliation_description="r")


def test_fixes_are_written_into_the_script_and_unplaceable_ones_reported(scan, caplog):
    fixes = {scan.ids["wide"]: reconciled_fix(scan.ids["wide"], "wide = clean.assign(age2=clean.age * 3)"),
             scan.ids["raw"]: reconciled_fix(scan.ids["raw"], "raw = pd.DataFrame(\n    {'age': [20.0, 35.0]})"),
             99: reconciled_fix(99, "lost = 1")}
    with caplog.at_level(logging.WARNING, logger="ovix_vantrel.agent.agent_utils"):
        fixed = apply_reconciled_fixes(src_code=SOURCE, scan_results=scan.result, reconciled_code_fixes=fixes)
    assert fixed == ("import pandas as pd\n\nraw = pd.DataFrame(\n    {'age': [20.0, 35.0]})\nclean = raw.dropna()\n"
                     "wide = clean.assign(age2=clean.age * 3)\n")
    assert fixed.skipped == {99: "no scanned statement to fix"}
    assert [record.getMessage() for record in caplog.records] == [
        "Fix of dataset 99 not applied: no scanned statement to fix"]


SPLIT_PATH = Path(__file__).parent / "scripts" / "split_frames.py"
SPLIT = ('X_train, X_test, y_train, y_test = train_test_split(people[["age"]], people["paid"], test_size=0.5, '
         'random_state=0)')


@pytest.mark.parametrize("second, skipped", [
    # The parts of one split hold one statement: a second, other fix of it is not written, and is named.
    (SPLIT.replace("random_state=0", "random_state=1"), "its statement holds the fix of the dataset with id {}"),
    (SPLIT.replace("test_size=0.5", "test_size=0.25").replace(", ", ",  "), None),
])
def test_fixes_of_the_parts_of_one_split_write_one_fix_and_name_the_other(second, skipped):
    from ovix_vantrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    source = SPLIT_PATH.read_text()
    result = DebuggerCodeScanner().scan_code(source, scan_globals={"__file__": str(SPLIT_PATH)})
    features, labels = (result.get_dataframe_state(name).object_id for name in ("X_train", "y_train"))
    first = SPLIT.replace("test_size=0.5", "test_size=0.25")
    fixed = apply_reconciled_fixes(src_code=source, scan_results=result, reconciled_code_fixes={
        features: reconciled_fix(features, first), labels: reconciled_fix(labels, second)})
    assert fixed == source.replace(SPLIT, first)
    assert fixed.skipped == ({} if skipped is None else {labels: skipped.format(features)})


def test_nothing_to_apply_gives_the_source_back(scan):
    fixed = apply_reconciled_fixes(src_code=SOURCE, scan_results=scan.result, reconciled_code_fixes={})
    assert fixed == SOURCE and fixed.skipped == {}


def test_fix_with_origin_requires_its_test(scan):
    with pytest.raises(Exception):
        SingleCodeFixWithOrigin(object_id=1, code_fix="a", code_fix_description="d", originating_state=scan.raw,
                                originating_test=None)
    assert agent_utils.logger.name == "ovix_vantrel.agent.agent_utils"


def test_a_failure_quoting_the_key_is_logged_without_it(scan, caplog, llm_environment):
    key = "sk-live-9f8e7d6c5b4a-whole"
    llm_environment.setenv("GOOGLE_API_KEY", key)
    test = failed_result("t")

    def refuse(messages, info):
        raise PermissionError(f"API key {key} rejected")

    issues = {test: (scan.raw, RootCauses((scan.ids["raw"], test, {"age"})))}
    with caplog.at_level(logging.ERROR, logger="ovix_vantrel.agent.agent_utils"):
        with pytest.raises(PermissionError):
            asyncio.run(run_agent_code_fix(scan_results=scan.result, source_code=SOURCE, issues=issues,
                                           agent=code_fix_agent(Script(refuse))))
    assert [record.getMessage() for record in caplog.records] == ["Agent query failed: API key sk-...hole rejected"]


@pytest.mark.parametrize("member, role", [("comparison_dataset", "comparison dataset"),
                                          ("comparison_dataset_labels", "comparison labels")])
def test_the_other_side_of_a_comparison_is_offered_with_the_tested_data(scan, member, role):
    drift = failed_result("drift")
    context = SimpleNamespace(dataset=SimpleNamespace(object_id=scan.ids["clean"]),
                              **{member: SimpleNamespace(object_id=scan.ids["wide"])})
    root_causes = SimpleNamespace(get_terminal_node_context=lambda: [(context, drift, {"age"})])
    regions, stories, _ = agent_utils.collect_root_cause_datasets(root_causes, scan.result)
    assert list(regions) == [scan.ids["clean"], scan.ids["wide"]]
    assert regions[scan.ids["wide"]].start_line == 5
    script = Script(answer_by_dataset({"clean": "clean = raw.copy()", "wide": "wide = clean"}, scan))
    asyncio.run(run_agent_code_fix(scan_results=scan.result, source_code=SOURCE,
                                   issues={drift: (scan.clean, root_causes)}, agent=code_fix_agent(script)))
    assert (f"The test was run on the dataset with ID **{scan.ids['clean']}**; the dataset with ID "
            f"**{scan.ids['wide']}** is its {role}") in script.first_request.instructions


def drift_result(measures: dict) -> EntityTestResult:
    """A drift test's result whose issue table lists the features alphabetically, as a scan writes them."""
    test = EntityTest(name="feature_drift", category="distribution_differences", parameters={"dataset": 1}, number_of_datasets_required=2,
                      number_of_models_required=0, description="drift of features", feature_type=[],
                      version="2.0.0", active=True)
    names = sorted(measures)
    issues = pd.DataFrame({"feature": names, "measure": [measures[name][0] for name in names],
                           "measure_value": [measures[name][1] for name in names],
                           "threshold": [measures[name][2] for name in names]})
    summary = pd.DataFrame({"name": ["drift"], "features": [names], "measure": ["psi"]})
    return EntityTestResult(run_id=uuid.uuid4(), test_name="feature_drift", test_params={}, test_started=None,
                            result=(pd.DataFrame(), issues, summary), test=test)


def test_the_story_states_the_tests_own_values_with_the_deciding_features_first():
    own = drift_result({"x0": ("js", 0.101, (None, 0.1)), "x1": ("js", 0.12, (None, 0.1)),
                        "x7": ("psi", 7.96, (None, 0.5)), "height_cm": ("psi", 16.408, (None, 0.5))})
    # The root cause's own run measured the data of its statement, not the data the test ran on.
    remeasured = drift_result({"height_cm": ("psi", 16.185, (None, 0.5))})
    summary = agent_utils.test_result_evidence(remeasured, {"x0", "x1", "x7", "height_cm"}, own_result=own)
    story = failed_test_story(summary, 3)
    lines = story.splitlines()
    measured = [line for line in lines if line.startswith("- The test measured")]
    assert [line.split("**")[1] for line in measured] == ["height_cm", "x7", "x1", "x0"]
    assert "**height_cm** outside the thresholds: psi = 16.408, acceptable range [None, 0.5]." in measured[0]
    assert ("- Re-measured by the root-cause analysis on the dataset of the root cause, not the test's own result: "
            "**height_cm**: psi = 16.185, acceptable range [None, 0.5].") in lines
    assert "associated with the following features: height_cm, x7, x1, x0." in story
