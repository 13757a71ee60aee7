"""The code fix over real sockets, on scripts of the shapes a fix must hold: a statement longer than the
prompt, a fault planted on the test side of a split, a cut-off reply; the stand-in LLM service answers as
an exact model would, or as a careless one."""

from __future__ import annotations

import ast
import html
import json
import re

import pytest

from ovix_vantrel.agent.failures import CUT_OFF
from ovix_vantrel.engine.utils.code_utils import apply_code_fix

from .llm_standin import code_snippets
from .test_agents_road import REPLY_BOUND_S, SCRIPTS, start_with_settings, standin  # noqa: F401 (a fixture)

LONG = SCRIPTS / "long_assign.py"
# The slip of the long statement's first column, and the statement's lines.
PLANTED = ".where(plants.index >= 6, 9999.0)"
STATEMENT = (9, 610)
TEST_SIDE = SCRIPTS / "test_side_edit.py"


def run_dsa(extension, script, record, result) -> dict:
    extension.send({"action": "run_dsa", "test_id": record["test_id"], "path": str(script),
                    "test_config": record["content"], "rca_config": result["rca_config"]})
    reply = extension.recv(timeout=REPLY_BOUND_S * 3)
    assert reply["type"] == "rca_result", reply
    return extension.recv(timeout=REPLY_BOUND_S * 3)


def failed_test(extension, script, api, line):
    """The result of the recommended test `api` on the statement `line` of `script`, which fails."""
    record = next(record for record in extension.scan_script(script)
                  if record["ovix_api"] == api and line in record["code_line"])
    reply = extension.request({"action": "test", "test_id": record["test_id"], "path": str(script),
                               "line_no": record["line_no"], "test_config": record["content"]}, timeout=120)
    assert reply["type"] == "test_result" and reply["result"]["rca_config"], reply
    return record, reply["result"]


def snippets(standin) -> list[tuple[int, str]]:
    sent = "\n".join(str(message.get("content")) for message in standin.agent_requests()[-1]["messages"])
    return code_snippets(sent)


@pytest.mark.parametrize("mode", ["edit", "fix"])
def test_a_statement_longer_than_the_prompt_is_fixed_only_where_it_was_shown(start_extension, tmp_path, standin,
                                                                              mode):
    extension = start_with_settings(start_extension, tmp_path, standin)
    record, result = failed_test(extension, LONG, "ovix.z_score", "selected =")
    # An exact model mends the slip in the code it was shown; a careless one writes the whole statement anew.
    standin.mode, standin.edit = mode, (PLANTED, "")
    reply = run_dsa(extension, LONG, record, result)
    [(_, shown)] = snippets(standin)
    source = LONG.read_text()
    assert source.startswith(shown, source.index("plants = plants.assign("))
    assert "left out here to fit the prompt" not in shown and PLANTED in shown
    if mode == "fix":
        assert reply["type"] == "dsa_failure", reply
        assert reply["result"]["result"].startswith(
            f"The model's code fix was refused: it replaces the whole statement on lines {STATEMENT[0]} to "
            f"{STATEMENT[1]}, of which it was shown lines {STATEMENT[0]} to "), reply
        return
    assert reply["type"] == "dsa_result", reply
    fix = reply["result"]
    assert fix["original"] == shown and fix["code_fix"] == shown.replace(PLANTED, "")
    assert fix["originalStartLine"] == STATEMENT[0] and fix["originalEndLine"] < STATEMENT[1]
    fixed = apply_code_fix(source, fix["code_fix"], fix["originalStartLine"], fix["originalStartColumn"],
                           fix["originalEndLine"], fix["originalEndColumn"])
    # Written in where it was shown, the fix keeps every one of the statement's 600 columns.
    assert fixed == source.replace(PLANTED, "", 1)
    assign = ast.parse(fixed).body[5].value
    assert len(assign.keywords) == 600


def test_a_fault_planted_on_the_test_side_is_offered_and_fixed(start_extension, tmp_path, standin):
    extension = start_with_settings(start_extension, tmp_path, standin)
    record, result = failed_test(extension, TEST_SIDE, "ovix.model_feature_drift", "model =")
    standin.mode, standin.edit = "edit", (" / 2.54", "")
    reply = run_dsa(extension, TEST_SIDE, record, result)
    # The statement that made the test part's heights is among those offered, beside the training side's.
    planted = 'test = test.assign(height_cm=test["height_cm"] / 2.54)'
    assert planted in [code for _, code in snippets(standin)]
    assert reply["type"] == "dsa_result", reply
    fix = reply["result"]
    assert (fix["original"], fix["originalStartLine"]) == (planted, 15)
    assert fix["code_fix"] == 'test = test.assign(height_cm=test["height_cm"])'


RELABELLED = SCRIPTS / "wine_relabelled.py"
SPLIT = "X_train, X_test, y_train, y_test = train_test_split(features, labels, test_size=0.3, random_state=3)"


@pytest.mark.parametrize("edit, outcome", [
    # A name nothing defines, written into the first of the split's snippets only: refused by name.
    (("(features,", "(featurez,"), "The model's code fix was refused: after it the script uses `featurez`, which "
                                   "nothing defines (3 attempts)"),
    # A sound change of the same snippet is the fix published, whichever of the split's snippets carries it.
    (("test_size=0.3", "test_size=0.25"), SPLIT.replace("test_size=0.3", "test_size=0.25")),
])
def test_a_fix_of_one_of_the_snippets_of_a_split_is_checked_in_the_script(start_extension, tmp_path, standin, edit,
                                                                           outcome):
    extension = start_with_settings(start_extension, tmp_path, standin)
    record, result = failed_test(extension, RELABELLED, "ovix.concept_drift", "model =")
    standin.mode, standin.edit = "edit_first", edit
    reply = run_dsa(extension, RELABELLED, record, result)
    # The split makes both parts of the training data: the prompt offers it once for each.
    assert [code for _, code in snippets(standin)].count(SPLIT) == 2
    if outcome.startswith("The model's"):
        assert reply["type"] == "dsa_failure" and reply["result"]["result"] == outcome, reply
        return
    assert reply["type"] == "dsa_result", reply
    assert (reply["result"]["original"], reply["result"]["code_fix"]) == (SPLIT, outcome)


TWO_SIDES = SCRIPTS / "wine_two_sides.py"
STORY = re.compile(r"<test_metadata>\s*<dataset_id>(\d+)</dataset_id>\s*<metadata>(.*?)</metadata>", re.S)


def test_each_root_cause_is_told_its_own_features_first_and_its_code_as_the_file_writes_it(start_extension, tmp_path,
                                                                                           standin):
    extension = start_with_settings(start_extension, tmp_path, standin)
    record, result = failed_test(extension, TWO_SIDES, "ovix.model_feature_drift", "model =")
    run_dsa(extension, TWO_SIDES, record, result)
    sent = "\n".join(str(message.get("content")) for message in standin.agent_requests()[0]["messages"])
    lines = TWO_SIDES.read_text().splitlines()
    held_out, training = (next(line for line in lines if line.startswith(f"{name} = {name}.assign("))
                          for name in ("X_test", "X_train"))
    # Each statement as the file writes it, its `>` and quotes and all.
    by_code = {code: dataset_id for dataset_id, code in snippets(standin)}
    assert {held_out, training} <= set(by_code), by_code
    assert not re.search(r"&(?:gt|lt|amp|quot|#\d+);", sent)
    # The held-out part's features decide the test ...
    psi = {issue["feature"]: issue["measure_value"] for issue in result["result"]["issues"]
           if issue["measure"] == "psi"}
    assert sorted(psi, key=psi.get, reverse=True)[:2] == ["alcohol", "magnesium"]
    # ... and the training part's root cause is told its own features first all the same, with the test's values.
    stories = {int(dataset_id): story for dataset_id, story in STORY.findall(sent)}
    told = {dataset_id: MEASURED.findall(story) for dataset_id, story in stories.items()}
    # The root cause names ash and proline alone; they lead its evidence, and whatever else of the test's
    # findings its share of the prompt holds comes after them.
    assert "following features: ash, proline." in stories[by_code[training]]
    features = [feature for feature, _ in told[by_code[training]]]
    assert features[:2] == ["ash", "proline"] and not {"ash", "proline"} & set(features[2:]), features
    for feature, values in told[by_code[training]]:
        # The reply rounds values to ten decimals; the prompt gives them whole.
        assert float(dict(VALUE.findall(values))["psi"]) == pytest.approx(psi[feature], rel=1e-9), feature


def test_a_reply_cut_off_at_the_token_limit_is_named_by_every_agent(start_extension, tmp_path, standin):
    extension = start_with_settings(start_extension, tmp_path, standin)
    record, result = failed_test(extension, TEST_SIDE, "ovix.model_feature_drift", "model =")
    # Each reply reads as whole, but the service says it stopped at the model's token limit.
    standin.mode = "complete_but_length"
    reply = run_dsa(extension, TEST_SIDE, record, result)
    assert reply["type"] == "dsa_failure" and reply["result"]["result"] == CUT_OFF, reply
    reply = extension.request({"action": "run_assessment_agent", "path": str(TEST_SIDE)}, timeout=REPLY_BOUND_S)
    assert reply["type"] == "assessment_error" and reply["result"]["result"] == [CUT_OFF + "\n"], reply
    extension.send({"action": "llm_chat", "filename": str(TEST_SIDE), "message": "Please help",
                    "option": "generate_documentation:technical"})
    reply = extension.recv(timeout=REPLY_BOUND_S)
    assert reply.get("error") == CUT_OFF and reply["filename"] == str(TEST_SIDE), reply
    assert "completed" not in json.dumps(reply)


WIDE = SCRIPTS / "wide_drift.py"
MEASURED = re.compile(r"- The test measured \*\*(\w+)\*\* outside the thresholds: (.*?)\.(?:\\n|$)", re.M)
VALUE = re.compile(r"(\w+) = ([-+.\de]+), acceptable range")


@pytest.mark.parametrize("columns", [200, 1000])
def test_every_value_a_fix_prompt_states_is_the_tests_own(start_extension, tmp_path, standin, columns):
    extension = start_with_settings(start_extension, tmp_path, standin, env={"WIDE_COLUMNS": str(columns)},
                                    OVIX_LLM_TIMEOUT_S="30")
    record, result = failed_test(extension, WIDE, "ovix.model_feature_drift", "model =")
    own = {(issue["feature"], issue["measure"]): issue["measure_value"] for issue in result["result"]["issues"]}
    run_dsa(extension, WIDE, record, result)
    prompt = html.unescape("\n".join(str(message.get("content"))
                                     for message in standin.agent_requests()[0]["messages"]))
    stated = [(feature, measure, float(value)) for feature, values in MEASURED.findall(prompt)
              for measure, value in VALUE.findall(values)]
    # The features the first story's root cause names are told first, with their values; without any, the
    # instrument that decides the test.
    named = re.findall(r"following features: ([\w, ]+)", prompt)
    assert (stated[0][0] in named[0].split(", ") if named else stated[0][0] == "x7") and len(stated) >= 6
    for feature, measure, value in stated:
        # The reply rounds values to ten decimals; the prompt gives them whole.
        assert value == pytest.approx(own[(feature, measure)], rel=1e-9, abs=1e-10), (feature, measure)
    # Where a root cause's features are named as well, the deciding one leads them.
    for named in re.findall(r"following features: ([\w, ]+)", prompt):
        assert "x7" not in named.split(", ") or named.startswith("x7, "), named
