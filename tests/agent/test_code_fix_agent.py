"""The code-fix agent against scripted models: every answer is checked, and rejected ones go back."""

from __future__ import annotations

import asyncio
import re

import pytest
from agent_doubles import Script, scripted_agent_class

from ovix_vantrel.agent import base_agent
from ovix_vantrel.agent.code_fix_base_agent import (
    AbstractCodeFixAgent,
    CodeFixOutput,
    FullCodeContext,
    InvalidPythonCodeError,
    SingleCodeFix,
)
from ovix_vantrel.agent.code_reconciliation_base_agent import ReconciledSingleCodeFix
from ovix_vantrel.agent.fix_checks import MalformedReplyError
from ovix_vantrel.agent.prompts import PydanticPrompt, get_prompt
from ovix_vantrel.agent.runtime import run_usage
from ovix_vantrel.engine.utils.code_utils import CodeFixRegion

SCRIPT = ("import pandas as pd\n"
          "\n"
          "raw = pd.DataFrame({'a': [1, None]})\n"
          "clean = raw.dropna()\n"
          "total = clean.a.sum()\n")
# Dataset 10 is the whole statement of line 3; dataset 20 only the value assigned on line 4.
REGIONS = {
    10: CodeFixRegion(code="raw = pd.DataFrame({'a': [1, None]})", start_line=3, start_column=0, end_line=3,
                      end_column=36),
    20: CodeFixRegion(code="raw.dropna()", start_line=4, start_column=8, end_line=4, end_column=20),
}
RETRY_TAIL = ". Please fix the Python syntax and try again."


def context(regions=REGIONS, test_results=None, datasets=None) -> FullCodeContext:
    return FullCodeContext(original_code=SCRIPT, code_fix_regions=regions,
                           test_result_metadata=test_results if test_results is not None else {
                               10: {"test_name": "missing_data"}, 20: {"test_name": "z_score"}},
                           dataset_metadata=datasets if datasets is not None else {
                               10: {"object_id": "10"}, 20: {"object_id": "20"}},
                           code_scan_results=None)


def fixes(*pairs) -> dict:
    return {"code_fixes": [{"object_id": object_id, "code_fix": code, "code_fix_description": f"fixes {object_id}"}
                           for object_id, code in pairs]}


GOOD = fixes((10, "raw = pd.DataFrame({'a': [1, 2]})"), (20, "raw.fillna(0)"))


def build(script: Script, built_with=None, **kwargs) -> AbstractCodeFixAgent:
    return scripted_agent_class(AbstractCodeFixAgent, script, built_with)(api_key="sk-test", **kwargs)


@pytest.mark.parametrize("bad_answer, retry_text", [
    (fixes((10, "raw = pd.DataFrame({'a': [1, 2]}"), (20, "raw.fillna(0)")),
     "Syntax error on line 1: '(' was never closed" + RETRY_TAIL),
    (fixes((10, "raw = 1"), (20, "x = 1\n  y = 2")), "Syntax error on line 2: unexpected indent" + RETRY_TAIL),
    # A fix that starts indented: the splice supplies the indentation, the model must not.
    (fixes((10, "    raw = 1"), (20, "raw")), "Syntax error on line 1: unexpected indent" + RETRY_TAIL),
    (fixes((10, "raw = 1"), (99, "raw")),
     "The code fix(es) for dataset id(s) 99 match no code snippet. Use the dataset_id of the code snippet each fix "
     "replaces: 10, 20."),
    (fixes((10, "raw = 1")), "No code fix was given for dataset id(s) 20. Give exactly one code fix per code snippet."),
    (fixes((10, "raw = 1"), (10, "raw = 2"), (20, "raw")),
     "More than one code fix was given for dataset id(s) 10. Give exactly one code fix per code snippet."),
    (fixes((10, "raw = 1"), (20, "  \n")),
     "The code fix for dataset id 20 is empty. Please give the complete replacement code for the code snippet and "
     "try again."),
    (fixes((10, "raw = 1"), (20, "raw"), (30, "raw")),
     "The code fix(es) for dataset id(s) 30 match no code snippet. Use the dataset_id of the code snippet each fix "
     "replaces: 10, 20."),
])
def test_a_rejected_answer_goes_back_with_the_reason(bad_answer, retry_text):
    script = Script(bad_answer, GOOD)
    result = build(script).query(PydanticPrompt(), code_context=context())
    assert script.retry_texts == [retry_text]
    assert result.output == CodeFixOutput.model_validate(GOOD)


UNCHANGED = (10, "raw = pd.DataFrame({'a': [1, None]})")
NO_CHANGE_TAIL = (": the code fix is the original code, which the test failed on. Change the code so that the "
                  "issue the test found is fixed.")


@pytest.mark.parametrize("answers, retries, outcome", [
    # Each snippet given back, one of them spaced anew: nothing changed.
    ([fixes(UNCHANGED, (20, "raw.dropna( )"))] * 3, 2, "The model proposed no change to lines 3 and 4 (3 attempts)"),
    ([fixes(UNCHANGED, (20, "raw.dropna()")), GOOD], 2, None),
    ([fixes(UNCHANGED, (20, "raw.dropna()"))], 0, "The model proposed no change to lines 3 and 4"),
    # Valid code that names no snippet is refused for that, not as invalid Python.
    ([fixes((10, "raw = 1"), (99, "raw"))] * 3, 2,
     "The model's code fix was refused (3 attempts): The code fix(es) for dataset id(s) 99 match no code snippet. "
     "Use the dataset_id of the code snippet each fix replaces: 10, 20."),
])
def test_a_fix_that_changes_nothing_is_no_fix(answers, retries, outcome):
    script = Script(*answers)
    agent = build(script, max_query_retries=retries)
    if outcome is None:
        assert agent.query(PydanticPrompt(), code_context=context()).output == CodeFixOutput.model_validate(GOOD)
        assert script.retry_texts == ["The model proposed no change to lines 3 and 4" + NO_CHANGE_TAIL]
        return
    with pytest.raises(InvalidPythonCodeError) as caught:
        agent.query(PydanticPrompt(), code_context=context())
    assert str(caught.value) == outcome


def test_a_snippet_given_back_beside_one_that_changes_is_not_published():
    result = build(Script(fixes(UNCHANGED, (20, "raw.fillna(0)")))).query(PydanticPrompt(), code_context=context())
    assert [(fix.object_id, fix.code_fix) for fix in result.output.code_fixes] == [(20, "raw.fillna(0)")]


def test_a_fix_that_parses_alone_but_breaks_the_script_gets_the_checkers_error():
    # An assignment where the region is the value of another assignment.
    script = Script(fixes((10, "raw = 1"), (20, "del raw")), GOOD)
    build(script).query(PydanticPrompt(), code_context=context())
    [retry_text] = script.retry_texts
    assert retry_text.startswith("The code fix(es) led to errors in the code: <code string>:4:")
    assert "clean = del raw" in retry_text
    assert retry_text.endswith("\n.Please fix the Python syntax and try again.")


def test_an_unused_import_alone_never_rejects_an_answer():
    answer = fixes((10, "import os\nraw = pd.DataFrame({'a': [1, 2]})"), (20, "raw.fillna(0)"))
    result = build(Script(answer)).query(PydanticPrompt(), code_context=context())
    assert [fix.code_fix for fix in result.output.code_fixes][0] == "import os\nraw = pd.DataFrame({'a': [1, 2]})"


@pytest.mark.parametrize("answer, named", [
    # The script is compiled and its names resolved: a call of a name nothing defines fails its first run.
    (fixes((10, "raw = undefined_frame()"), (20, "raw.fillna(0)")), "`undefined_frame`"),
    # The statement that made `raw` is gone: the lines after it read a name nothing defines.
    (fixes((10, "frame = pd.DataFrame({'a': [1, 2]})"), (20, "raw.fillna(0)")), "`raw`"),
])
def test_a_fix_that_leaves_a_name_undefined_is_refused_naming_it(answer, named):
    script = Script(answer, GOOD)
    result = build(script).query(PydanticPrompt(), code_context=context())
    assert result.output.code_fixes[0].code_fix == "raw = pd.DataFrame({'a': [1, 2]})"
    [retry_text] = script.retry_texts
    assert retry_text.startswith(f"After the code fix the script uses {named}, which nothing defines")


def test_no_regions_and_no_fixes_checks_the_script_as_it_is():
    script = Script(fixes())
    result = asyncio.run(build(script).query_async(PydanticPrompt(), code_context=context(regions={})))
    assert result.output.code_fixes == [] and script.retry_texts == []


@pytest.mark.parametrize("retries, answers, message", [
    # The last refusal's reason stays with the failure.
    (2, 3, r"^Agent failed to produce valid Python code after multiple attempts. Its last reply: Syntax error on "
           r"line 1: '\(' was never closed$"),
    # One reply is no "multiple attempts": the reply's own fault is named instead.
    (0, 1, r"^The model's only reply was no valid Python code: Syntax error on line 1: '\(' was never closed"),
    (4, 5, r"^Agent failed to produce valid Python code after multiple attempts. Its last reply: Syntax error"),
])
def test_the_query_gives_up_after_its_retries(retries, answers, message):
    broken = fixes((10, "raw = ("), (20, "raw"))
    script = Script(*[broken] * answers)
    with pytest.raises(InvalidPythonCodeError, match=message) as caught:
        asyncio.run(build(script, max_query_retries=retries).query_async(PydanticPrompt(), code_context=context()))
    assert len(script.requests) == answers
    assert caught.value.__cause__ is not None


@pytest.mark.parametrize("answer, faults", [
    ({"code_fixes": [{"object_id": "dataset ten", "code_fix": "raw = 1", "code_fix_description": "d"}]},
     "code_fixes.0.object_id: Input should be a valid integer, unable to parse string as an integer"),
    ({"code_fixes": [{"object_id": 10, "code_fix_description": "d"}]}, "code_fixes.0.code_fix: Field required"),
    ({"code_fixes": "raw = 1"}, "code_fixes: Input should be a valid list"),
    ({"fixes": []}, "code_fixes: Field required"),
])
def test_a_reply_that_never_fits_the_fix_record_is_reported_as_a_malformed_reply(answer, faults):
    script = Script(*[answer] * 3)
    with pytest.raises(MalformedReplyError) as caught:
        asyncio.run(build(script).query_async(PydanticPrompt(), code_context=context()))
    assert str(caught.value) == ("The model's reply did not have the expected shape after multiple attempts: "
                                 + faults)
    assert len(script.requests) == 3  # asked again each time before giving up


def test_an_error_that_is_not_the_models_reaches_the_caller_unchanged():
    outside = {10: CodeFixRegion(code="x", start_line=40, start_column=0, end_line=41, end_column=1)}
    script = Script(fixes((10, "x = 1")))
    with pytest.raises(ValueError, match="^Line numbers out of bounds: 40-41$"):
        build(script).query(PydanticPrompt(), code_context=context(regions=outside))
    assert len(script.requests) == 1


def test_instructions_give_tests_then_datasets_then_code():
    script = Script(GOOD)
    result = build(script).query(PydanticPrompt(imports="import pandas as pd"), code_context=context())
    request = script.first_request
    assert request.instructions.startswith("The following is the test metadata <dataset_test_metadata><test_metadata>")
    tests_end = request.instructions.index("</dataset_test_metadata>")
    datasets_start = request.instructions.index("The following is the test metadata <dataset_metadata>")
    snippets_start = request.instructions.index(
        "The following are the code snippets identified as being the root cause of issues:\n<code_snippets>")
    assert tests_end < datasets_start < snippets_start
    assert request.instructions.endswith("</code_snippet></code_snippets>")
    assert "The test **missing_data** was executed." in request.instructions[:tests_end]
    # Datasets and snippets are shown in the order of the context's maps.
    assert request.instructions.index("<dataset_id>10</dataset_id>\n  <code>") \
        < request.instructions.index("<dataset_id>20</dataset_id>\n  <code>")
    assert request.parts[-1].content == PydanticPrompt(imports="import pandas as pd")
    assert run_usage(result).input_tokens > 0 and run_usage(result).output_tokens > 0


def test_empty_maps_give_only_the_headings():
    agent = build(Script())

    class Run:
        deps = context(regions={}, test_results={}, datasets={})

    assert agent.dataset_code_snippets(Run) == ("The following are the code snippets identified as being the root "
                                                "cause of issues:\n<code_snippets></code_snippets>")
    assert agent.summarize_test_metadata(Run) == ("The following is the test metadata <dataset_test_metadata>"
                                                  "</dataset_test_metadata>")
    assert agent.summarize_dataset_metadata(Run) == ("The following is the test metadata <dataset_metadata>"
                                                     "</dataset_metadata>")


@pytest.mark.parametrize("kwargs, model_name, system_prompt, temperature", [
    ({}, "scripted-default", None, 0.0),
    ({"model_name": "", "system_prompt": ""}, "scripted-default", None, 0.0),
    ({"model_name": "gpt-x", "system_prompt": "Be brief.", "temperature": 0.7}, "gpt-x", "Be brief.", 0.7),
])
def test_construction_defaults(kwargs, model_name, system_prompt, temperature):
    built_with = []
    script = Script(GOOD)
    build(script, built_with, **kwargs).query(PydanticPrompt(), code_context=context())
    assert built_with == [{"api_key": "sk-test", "model_name": model_name, "settings": {"temperature": temperature}}]
    assert script.first_request.parts[0].content == (system_prompt or get_prompt("system_prompt"))


@pytest.mark.parametrize("record, description, field_descriptions", [
    (CodeFixOutput, "A data class representing the output of a code fix operation.\n\nThis class inherits from "
                    "Pydantic's BaseModel to provide data validation and\nserialization.", {"code_fixes": None}),
    (SingleCodeFix, None, {"object_id": None, "code_fix": None, "code_fix_description": None}),
    (ReconciledSingleCodeFix, None, {"object_id": "Dataset's object id", "code_fix": "Code fix",
                                     "code_fix_description": "Description of what the code fix does.",
                                     "reconciliation_description": "Description of how the different fixes were "
                                                                   "reconciled."}),
    (base_agent.CodeFixOutput, "A data class representing the output of a code fix operation.\n\nThis class "
                               "inherits from Pydantic's BaseModel to provide data validation and\nserialization.\n\n"
                               "Attributes:\n    fixed_code: The corrected version of the code after applying fixes\n"
                               "    fix_description: A description explaining what fixes were applied to the code",
     {"fixed_code": None, "fix_description": None}),
])
def test_output_schemas_the_model_fills(record, description, field_descriptions):
    schema = record.model_json_schema()
    assert schema.get("description") == description
    assert {name: field.get("description") for name, field in schema["properties"].items()} == field_descriptions
    assert schema["required"] == list(field_descriptions)


def wide_root_causes(roots: int, columns: int) -> FullCodeContext:
    """A query over `roots` steps of one lineage, each a root cause in every one of a frame's `columns`."""
    names = [f"sensor_{n:04d}" for n in range(columns)]
    lines = [f"step{n} = step{n - 1}.copy()" for n in range(1, roots + 1)]
    source = "step0 = None\n" + "\n".join(lines) + "\n"
    regions = {n: CodeFixRegion(code=line, start_line=n + 1, start_column=0, end_line=n + 1, end_column=len(line))
               for n, line in enumerate(lines, start=1)}
    measured = {name: [("kl_divergence", 0.25 + n / 1000, [0.0, 0.2])] for n, name in enumerate(names)}
    stories = {n: {"test_name": "scan_concept_drift_metrics", "terminal_features_set": set(names),
                   "results_summary": {"measured_by_feature": measured}} for n in regions}
    frames = {n: {"object_id": n, "variable_names": [f"step{n}"],
                  "table": {"number_of_rows": 400, "number_of_columns": columns},
                  "columns": {name: {"dtype": "float64", "number_of_nulls": 0, "min": 40.0, "max": 60.0 + n,
                                     "mean": 50.0 + n} for name in names}} for n in regions}
    return FullCodeContext(original_code=source, code_fix_regions=regions, test_result_metadata=stories,
                           dataset_metadata=frames, code_scan_results=None)


def fix_instructions(roots: int, columns: int) -> str:
    deps = wide_root_causes(roots, columns)
    script = Script(fixes(*[(n, f"step{n} = step{n - 1}.copy().clip(40, 60)") for n in deps.code_fix_regions]))
    build(script).query(PydanticPrompt(), code_context=deps)
    return script.first_request.instructions


def test_a_query_over_a_wide_frame_says_as_much_whatever_its_width_or_its_number_of_root_causes():
    told = {(roots, columns): fix_instructions(roots, columns) for roots in (1, 6) for columns in (120, 2000)}
    for roots in (1, 6):
        # Only the counts of what is left out grow by a digit.
        assert len(told[roots, 2000]) - len(told[roots, 120]) <= 40 * roots
    wide = told[6, 2000]
    for n in range(1, 7):
        assert f"<code>\n```python\nstep{n} = step{n - 1}.copy()\n```\n  </code>" in wide
    assert "- The test measured **sensor_0000** outside the thresholds: kl_divergence = 0.25" in wide
    # Six root causes share what one would be told, rather than each being told as much.
    assert len(wide) < 2 * len(told[1, 2000])


def test_a_retry_sends_the_latest_attempt_only():
    broken = [fixes((10, f"raw = ({attempt}"), (20, "raw")) for attempt in range(4)]
    script = Script(*broken, GOOD)
    build(script, max_query_retries=4).query(PydanticPrompt(), code_context=context())
    # The first request, then that and the last refused reply with why: the same size on every retry.
    assert [len(messages) for messages in script.requests] == [1, 3, 3, 3, 3]
    assert "raw = (2" in str(script.requests[3][1]) and "raw = (1" not in str(script.requests[3])
    # The instructions with the code still come with every request.
    assert "<code_snippets>" in script.requests[3][-1].instructions


# --------------------------------------------------------------------------- snippets of one statement

SPLIT_SCRIPT = ("from sklearn.model_selection import train_test_split\n"
                "features, labels = [[1], [2], [3], [4]], [0, 1, 0, 1]\n"
                "X_train, X_test, y_train, y_test = train_test_split(features, labels, test_size=0.5)\n"
                "print(len(X_train), len(y_train))\n")
SPLIT = "X_train, X_test, y_train, y_test = train_test_split(features, labels, test_size=0.5)"
# The split makes both parts of the training data: each is offered, with the statement's one region.
SPLIT_REGIONS = {id_: CodeFixRegion(code=SPLIT, start_line=3, start_column=0, end_line=3, end_column=len(SPLIT))
                 for id_ in (1, 2)}
MISSPELT = SPLIT.replace("(features,", "(featurez,")
SMALLER = SPLIT.replace("0.5", "0.25")
UNDEFINED = ("After the code fix the script uses `featurez`, which nothing defines: keep every name the rest of the "
             "script reads, and call only what the script defines or imports.")
TWO_WAYS = ("The code snippets of dataset ids 1, 2 are the same code (line 3), and their code fixes change it "
            "differently, which cannot both be written: give the same code fix for each of them, or give the code "
            "back unchanged for all but one.")


@pytest.mark.parametrize("first, second, refusal, published", [
    # The change is checked in the script whichever of the two snippets carries it.
    (MISSPELT, SPLIT, UNDEFINED, None),
    (SPLIT, MISSPELT, UNDEFINED, None),
    (MISSPELT, MISSPELT, UNDEFINED, None),
    (SMALLER, MISSPELT, TWO_WAYS, None),
    (SMALLER, SPLIT, None, [(1, SMALLER)]),
    (SPLIT, SMALLER, None, [(2, SMALLER)]),
    (SMALLER, SMALLER.replace(", ", ",  "), None, [(1, SMALLER), (2, SMALLER.replace(", ", ",  "))]),
])
def test_a_fix_of_either_snippet_of_one_statement_is_checked_in_the_script(first, second, refusal, published):
    split_context = FullCodeContext(original_code=SPLIT_SCRIPT, code_fix_regions=SPLIT_REGIONS,
                                    test_result_metadata={1: {}, 2: {}}, dataset_metadata={1: {}, 2: {}},
                                    code_scan_results=None)
    script = Script(*[fixes((1, first), (2, second))] * 3)
    agent = build(script)
    if refusal is not None:
        with pytest.raises(InvalidPythonCodeError) as caught:
            agent.query(PydanticPrompt(), code_context=split_context)
        assert script.retry_texts == [refusal] * 2
        assert str(caught.value).startswith("The model's code fix was refused")
        return
    result = agent.query(PydanticPrompt(), code_context=split_context)
    assert [(fix.object_id, fix.code_fix) for fix in result.output.code_fixes] == published


@pytest.mark.parametrize("code", [
    'flagged = X_train[X_train["bmi"] > 27 & (X_train["age"] < 40)]',
    "note = '<code>raw & </code>' + \"```\"",
    'doc = """````python\nx = 1\n````"""',
])
def test_code_goes_into_the_prompt_as_the_file_writes_it(code):
    region = CodeFixRegion(code=code, start_line=1, start_column=0, end_line=code.count("\n") + 1,
                           end_column=len(code.rsplit("\n", 1)[-1]))
    script = Script(fixes((1, code + "\n")))
    own = FullCodeContext(original_code=code + "\n", code_fix_regions={1: region}, test_result_metadata={1: {}},
                          dataset_metadata={1: {}}, code_scan_results=None)
    with pytest.raises(InvalidPythonCodeError):
        build(script, max_query_retries=0).query(PydanticPrompt(), code_context=own)
    instructions = script.first_request.instructions
    # Unescaped, and in a block whose fence no backticks of the code close.
    fence = "`" * (max([3] + [len(run) + 1 for run in code.split("\n") for run in re.findall("`+", run)]))
    assert f"<code>\n{fence}python\n{code}\n{fence}\n  </code>" in instructions
    assert "&gt;" not in instructions and "&lt;" not in instructions and "&amp;" not in instructions
