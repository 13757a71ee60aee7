"""RCA results: terminal contexts, the lineage subgraph and the text report."""

from __future__ import annotations

import json
import uuid

import pandas as pd
import pytest
from rca_helpers import frame, link

from ovix_vantrel.engine.entities.rca_config import OvixDataset, OvixTestContext
from ovix_vantrel.engine.entities.results import EntityTestResult, RCAResults
from ovix_vantrel.engine.entities.results.rca_result import feature_in_result, interpret_context, lines_named_from


def result(*issues, name="z_score"):
    table = pd.DataFrame([{"name": issue_name, "feature": feature} for issue_name, feature in issues]) \
        if issues else pd.DataFrame()
    return EntityTestResult(run_id=uuid.uuid4(), test_name=name, test_params={}, test_started=None,
                            result=(pd.DataFrame(), table, pd.DataFrame()))


def chain(*names):
    """Contexts child first, each next one the parent of the one before, as the runner links them."""
    states = [frame(name, line=10 + index) for index, name in enumerate(names)]
    contexts = [OvixTestContext(dataset=OvixDataset.from_scanned_state(states[0]))]
    for parent_state, state in zip(states[1:], states):
        link(parent_state, state)
        parent = OvixTestContext(dataset=OvixDataset.from_scanned_state(parent_state), child_context=contexts[-1])
        contexts[-1].parent_contexts.add(parent)
        contexts.append(parent)
    return contexts


def records(contexts, *results_per_context):
    return RCAResults(results={("A", context, f"t{index}"): test_result
                               for context, context_results in zip(contexts, results_per_context)
                               for index, test_result in enumerate(context_results)})


@pytest.mark.parametrize("per_context, terminal", [
    ([[result(("high", "age"))], [result(("high", "age"))], [result()]], [("parent", {"age"})]),
    ([[result(("high", "age"), ("high", "hours"))], [result(("high", "age"))], [result()]],
     [("child", {"hours"}), ("parent", {"age"})]),
    ([[result(("high", None), ("high", None))], [result(("high", None))], [result()]],
     [("child", set()), ("parent", set())]),
    ([[result(("high", None))], [result(("high", None))], [result()]], [("parent", set())]),
    ([[result()], [result(("high", "age"))], [result()]], [("parent", {"age"})]),
    # A node that ran two tests keeps both: the first test's issue still counts.
    ([[result(("high", "age")), result()], [result()], [result()]], [("child", {"age"})]),
])
def test_terminal_contexts(per_context, terminal):
    contexts = chain("child", "parent", "grandparent")
    found = records(contexts, *per_context).get_terminal_node_context()
    assert [(context.dataset.name, features) for context, _, features in found] == terminal


def test_empty_results_and_feature_in_result():
    empty = RCAResults()
    assert empty.get_terminal_node_context() == [] and empty.interpret() == " \n\n"
    assert json.loads(empty.get_rca_data_lineage_subgraph("json")) is not None
    assert feature_in_result(afeature="age", testresult=result(("high", "age")).result)
    assert not feature_in_result(afeature="age", testresult=(None, pd.DataFrame({"name": ["x"]}), None))


def test_the_subgraph_draws_the_datasets_with_issues():
    contexts = chain("child", "parent", "grandparent")
    results = records(contexts, [result(("high", "age"))], [result(("high", "age"))], [result()])
    dot = results.get_rca_data_lineage_subgraph()
    assert "child" in dot and "parent" in dot and "grandparent" not in dot
    assert isinstance(results.get_rca_data_lineage_subgraph("json"), str)
    with pytest.raises(ValueError):
        results.get_rca_data_lineage_subgraph("svg")


def test_the_report_names_the_root_cause():
    contexts = chain("child", "parent", "grandparent")
    contexts[0].base_features = ["age"]
    contexts[1].base_features = ["age"]
    results = records(contexts, [result(("high", "age"), ("low", "hours"))], [result(("high", "age"))], [result()])
    assert results.interpret() == (
        'Tested : Dataset with variable names "child" (created on line 10)\n'
        'Tested : Dataset with variable names "parent" (created on line 11)\n'
        'Tested : Dataset with variable names "grandparent" (created on line 12) \n\n'
        "Root cause of issue {'high', 'low'} for feature \"age\" is at Dataset with variable names \"parent\" "
        "(created on line 11)\n"
        "Root cause of issue {'high', 'low'} for feature \"hours\" is at Dataset with variable names \"child\" "
        "(created on line 10)\n"
        "Root cause(s) of issues {'high', 'low'} for feature set {'age'} found at: Dataset with variable names "
        "\"child\" (created on line 10)")
    # The states the report names, for the code that fixes them.
    assert {feature: (state.state_name, state.line_no) for feature, state in results.root_cause_states().items()} == \
        {"age": ("parent", 11), "hours": ("child", 10)}


def test_context_descriptions():
    base, other = frame("df", line=3), frame("ref", line=4)
    compared = OvixTestContext(dataset=OvixDataset.from_scanned_state(base),
                               comparison_dataset=OvixDataset.from_scanned_state(other))
    assert interpret_context(compared) == ('Dataset with variable names "df" (created on line 3) compared with '
                                           'Dataset with variable names "ref" (created on line 4).')
    empty = frame("none", line=5, a=[])
    assert interpret_context(OvixTestContext(dataset=OvixDataset.from_scanned_state(empty))) == ""


@pytest.mark.parametrize("made_in, scanned, told", [
    # The script runs under a name of its own: its lines are the scanned file's.
    ("<ovix_vantrel scanned script>", "project/train.py", "line 6"),
    ("project/lib/cleaning.py", "project/train.py", "line 6 of lib/cleaning.py"),
    ("project/train.py", "project/train.py", "line 6"),
    # Told without the scanned file: the helper by its name.
    ("project/lib/cleaning.py", None, "line 6 of cleaning.py"),
], ids=["script", "helper module", "the scanned file itself", "no scanned file"])
def test_a_statement_of_another_file_is_named_with_its_file(tmp_path, made_in, scanned, told):
    state = frame("cleaned", line=6)
    state.source_file = made_in if made_in.startswith("<") else str(tmp_path / made_in)
    with lines_named_from(None if scanned is None else str(tmp_path / scanned)):
        described = interpret_context(OvixTestContext(dataset=OvixDataset.from_scanned_state(state)))
    assert described == f'Dataset with variable names "cleaned" (created on {told})'


def test_a_model_is_described_by_its_names_as_a_dataset_is():
    from types import SimpleNamespace

    model = SimpleNamespace(state=SimpleNamespace(names={"clf", "best"}, line_no=7))
    context = SimpleNamespace(model=model, dataset=None, comparison_dataset=None)
    assert interpret_context(context) == 'Model with variable names "best, clf" (created on line 7)'


def test_a_parent_that_flags_other_records_is_no_root_cause():
    # The parent's test flags "age" too, but on other records than the child's: the walk marked it as
    # carrying none of the child's issues.
    contexts = chain("child", "parent", "grandparent")
    results = records(contexts, [result(("high", "age"))], [result(("high", "age"))], [result()])
    results.carried_features[("A", contexts[1], "t0")] = set()
    assert 'for feature "age" is at Dataset with variable names "child"' in results.interpret()
    assert [(context.dataset.name, features) for context, _, features in results.get_terminal_node_context()] == \
        [("child", {"age"})]
    assert {feature: state.state_name for feature, state in results.root_cause_states().items()} == {"age": "child"}
    dot = results.get_rca_data_lineage_subgraph()
    assert "child" in dot and "parent" not in dot


def _compared(base, comparison, child=None):
    context = OvixTestContext(dataset=OvixDataset.from_scanned_state(base),
                              comparison_dataset=OvixDataset.from_scanned_state(comparison), child_context=child)
    if child is not None:
        child.parent_contexts.add(context)
    return context


@pytest.mark.parametrize("steps, blamed, against", [
    # Only the step up the comparison (the whole, before its edit) leaves the drift behind: the edit of
    # the whole made it, not the part compared with it.
    ((("comparison", False),), ("whole_edited", 12), ("part", 20)),
    # The step up the tested side leaves it behind as well: the tested side is blamed first.
    ((("comparison", False), ("base", False)), ("part", 20), ("whole_edited", 12)),
    ((("base", False),), ("part", 20), ("whole_edited", 12)),
    # A step up the comparison that still shows the drift is climbed; its parent is the raw table.
    ((("comparison", True),), ("part", 20), ("whole", 11)),
], ids=["comparison step alone", "both steps", "base step alone", "comparison climbed"])
def test_a_drift_is_blamed_on_the_side_whose_step_made_it(steps, blamed, against):
    part, parent_of_part = frame("part", line=20), frame("rows_before", line=19)
    whole_edited, whole = frame("whole_edited", line=12), frame("whole", line=11)
    tested = _compared(part, whole_edited)
    results = {("A", tested, "t0"): result(("drift", "age"))}
    for side, holds in steps:
        parent = _compared(parent_of_part, whole_edited, tested) if side == "base" \
            else _compared(part, whole, tested)
        results[("B" if side == "comparison" else "A", parent, "t0")] = result(("drift", "age")) if holds else result()
    rca = RCAResults(results=results)
    assert {feature: (state.state_name, state.line_no) for feature, state in rca.root_cause_states().items()} == \
        {"age": blamed}
    told = rca.interpret_features()
    # The changed side first, in one form whichever side it is.
    assert told == (f"Root cause of issue {{'drift'}} for feature \"age\" is at Dataset with variable names "
                    f"\"{blamed[0]}\" changed at line {blamed[1]} ({blamed[0]}) against line {against[1]} ({against[0]}).")


def part(name, line, index, **columns):
    from ovix_vantrel.engine.entities.scanner import DataframeState

    return DataframeState(line_no=line, value=pd.DataFrame(columns, index=index), names={name},
                          func_stack=("main",), state_name=name)


def dataset(state, **kwargs):
    return OvixDataset.from_scanned_state(state, **kwargs)


def drift(*measures, feature="tenure"):
    table = pd.DataFrame([{"name": "drift_above", "feature": feature, "measure": measure} for measure in measures],
                         columns=["name", "feature", "measure"])
    return EntityTestResult(run_id=uuid.uuid4(), test_name="drift", test_params={}, test_started=None,
                            result=(pd.DataFrame(), table, pd.DataFrame()))


EVAL_ROWS = [4, 5, 6, 7]
EVAL_TENURE = [5.0, 6.0, 7.0, 8.0]


@pytest.mark.parametrize("tenure_below, measures_above, blamed", [
    # The edit wrote other values into the part's rows; the part before it passes fewer measures, a drift of
    # its own as a random split gives at the edge of sampling noise: the edit made the one flagged.
    ([5.0, -99.0, 7.0, -99.0], ("jensen_shannon",), ("eval_edited", 8)),
    # The part before the edit already shows the same drift: it is older than the edit.
    ([5.0, -99.0, 7.0, -99.0], ("psi", "jensen_shannon"), ("eval_part", 6)),
    # A copy keeps the values: what the part above shows is the drift below, whatever measures pass there.
    (EVAL_TENURE, ("jensen_shannon",), ("eval_part", 6)),
], ids=["edit", "drift older than the edit", "copy"])
def test_a_drift_is_followed_past_an_edit_of_one_side_only_where_the_data_before_it_shows_the_same_drift(
        tenure_below, measures_above, blamed):
    train = part("train", 5, [0, 1, 2, 3], tenure=[5.5, 6.5, 7.5, 8.5])
    whole = part("whole", 4, list(range(8)), tenure=[5.5, 6.5, 7.5, 8.5, *EVAL_TENURE])
    before, after = part("eval_part", 6, EVAL_ROWS, tenure=EVAL_TENURE), part("eval_edited", 8, EVAL_ROWS,
                                                                           tenure=tenure_below)
    tested = _compared(train, after)
    above = _compared(train, before, tested)
    split_from = _compared(train, whole, above)
    rca = RCAResults(results={("A", tested, "drift"): drift("psi", "jensen_shannon"),
                              ("B", above, "drift"): drift(*measures_above), ("B", split_from, "drift"): drift()})
    assert {feature: (state.state_name, state.line_no) for feature, state in rca.root_cause_states().items()} == \
        {"tenure": blamed}


@pytest.mark.parametrize("labels_before, blamed", [
    # The labels were cut by the split with their rows: a step of them alone still shows the drift the edit
    # of the data made, which the step up the data leaves behind.
    ([1, 0, 1, 1], 'Dataset with variable names "eval_edited" changed at line 8 (eval_edited) against line 5 (train).'),
    # Labels flipped by the edit are data with a lineage of their own: their step alone leaves the drift.
    ([0, 0, 1, 0], 'Comparison labels with variable names "eval_edited" changed at line 8 (eval_edited) against line 5 '
                   '(train).'),
], ids=["labels cut with their rows", "labels edited"])
def test_a_models_drift_is_blamed_on_its_data_where_only_labels_cut_with_their_rows_still_show_it(
        labels_before, blamed):
    from sklearn.linear_model import LogisticRegression

    from ovix_vantrel.engine.entities.rca_config import OvixModel
    from ovix_vantrel.engine.entities.scanner import ModelState

    model = OvixModel.from_scanned_state(ModelState(line_no=9, value=LogisticRegression(), names={"clf"},
                                                    func_stack=("main",)))
    train = part("train", 5, [0, 1, 2, 3], tenure=[5.5, 6.5, 7.5, 8.5], label=[0, 1, 0, 1])
    split = part("eval_part", 6, EVAL_ROWS, tenure=EVAL_TENURE, label=labels_before)
    copied = part("eval_copy", 7, EVAL_ROWS, tenure=EVAL_TENURE, label=labels_before)
    edited = part("eval_edited", 8, EVAL_ROWS, tenure=[5.0, -99.0, 7.0, -99.0], label=[1, 0, 1, 1])

    def context(data, labels, child=None):
        made = OvixTestContext(dataset=dataset(train), dataset_labels=dataset(train, column_filter=["label"]),
                               comparison_dataset=dataset(data),
                               comparison_dataset_labels=dataset(labels, column_filter=["label"]),
                               model=model, child_context=child)
        if child is not None:
            child.parent_contexts.add(made)
        return made

    tested = context(edited, edited)
    data_before, labels_alone = context(copied, copied, tested), context(edited, copied, tested)
    labels_of_split = context(edited, split, labels_alone)
    shows = drift("psi") if labels_before == [1, 0, 1, 1] else drift()
    rca = RCAResults(results={("A", tested, "drift"): drift("psi"), ("B", data_before, "drift"): drift(),
                              ("M", labels_alone, "drift"): shows, ("M", labels_of_split, "drift"): shows})
    assert rca.interpret_features().startswith(f"Root cause of issue {{'drift_above'}} for feature \"tenure\" is at "
                                               f"{blamed}")

