"""A fix replaces only code the model was shown, and a fix the rest of the script cannot run with is refused."""

from __future__ import annotations

import ast

import pytest
from agent_doubles import Script, scripted_agent_class
from scripted_models import code_snippets

from ovix_vantrel.agent.code_fix_base_agent import (
    AbstractCodeFixAgent,
    FullCodeContext,
    InvalidPythonCodeError,
    shown_regions,
)
from ovix_vantrel.agent.prompts import PydanticPrompt
from ovix_vantrel.engine.utils.code_utils import CodeFixRegion, apply_multiline_code_fix

LEAVES = 600


def long_statement_script(leaves: int = LEAVES) -> str:
    """A frame given `leaves` columns by one `assign` statement, the first of them with a planted factor."""
    columns = "".join(f"    leaf_{number:03d}=plants.stem_in * {2.54 if number == 0 else 1.0},\n"
                      for number in range(leaves))
    return ("import pandas as pd\n"
            "\n"
            "plants = pd.DataFrame({'stem_in': [1.0, 2.0, 3.0]})\n"
            f"plants = plants.assign(\n{columns})\n"
            f"kept = plants[['leaf_000', 'leaf_{leaves - 1:03d}']]\n")


def statement_region(script: str) -> CodeFixRegion:
    statement = ast.parse(script).body[2]
    lines = script.splitlines(keepends=True)
    code = "".join(lines[statement.lineno - 1:statement.end_lineno])[:-1]
    return CodeFixRegion(code=code, start_line=statement.lineno, start_column=0, end_line=statement.end_lineno,
                         end_column=statement.end_col_offset)


def context(script: str, region: CodeFixRegion) -> FullCodeContext:
    return FullCodeContext(original_code=script, code_fix_regions={7: region},
                           test_result_metadata={7: {"test_name": "z_score"}}, dataset_metadata={7: {"object_id": 7}},
                           code_scan_results=None)


def agent(script: Script) -> AbstractCodeFixAgent:
    return scripted_agent_class(AbstractCodeFixAgent, script)(api_key="sk-test")


def shown_code(messages) -> str:
    (_, code), *_ = code_snippets(messages[-1].instructions)
    return code


def fix_of_what_was_shown(messages, info) -> dict:
    """The exact fix of the planted factor, written over the code the prompt showed."""
    return {"code_fixes": [{"object_id": 7, "code_fix": shown_code(messages).replace("2.54", "1.0"),
                            "code_fix_description": "no conversion"}]}


def test_a_statement_too_long_for_the_prompt_is_fixed_in_the_part_shown_alone():
    script = long_statement_script()
    whole = statement_region(script)
    [part] = shown_regions({7: whole}).values()
    assert part.statement_lines == (whole.start_line, whole.end_line)
    assert part.start_line == whole.start_line and part.end_line < whole.end_line
    scripted = Script(fix_of_what_was_shown)
    result = agent(scripted).query(PydanticPrompt(), code_context=context(script, whole))

    instructions = scripted.first_request.instructions
    # The model is shown the part with what it is, and no mark of text left out inside the code.
    assert shown_code(scripted.requests[0]) == part.code
    assert f"only the beginning of a longer statement (lines {whole.start_line} to {whole.end_line})" in instructions
    [fix] = result.output.code_fixes
    fixed = apply_multiline_code_fix(full_original_code=script, code_fixes={7: fix.code_fix},
                                     code_fix_regions={7: part})
    # Every column the statement made is still made, and only the planted factor changed.
    assert fixed == script.replace("stem_in * 2.54", "stem_in * 1.0")


@pytest.mark.parametrize("reply, reason", [
    # Written as a whole statement: the lines after the part shown would be left dangling, or lost.
    ("plants = plants.assign(leaf_000=plants.stem_in * 1.0)",
     "is a whole statement, but only the beginning of the statement on lines 4 to 605 was shown"),
    # The part's head closed early: the rest of the statement no longer follows it.
    ("plants = plants.assign(\n    leaf_000=plants.stem_in * 1.0,\n)\nextra = (",
     "The code fix(es) led to errors in the code"),
])
def test_a_fix_beyond_the_part_shown_is_refused_naming_why(reply, reason):
    script = long_statement_script()
    scripted = Script(*[{"code_fixes": [{"object_id": 7, "code_fix": reply, "code_fix_description": "d"}]}] * 3)
    with pytest.raises(InvalidPythonCodeError):
        agent(scripted).query(PydanticPrompt(), code_context=context(script, statement_region(script)))
    assert reason in scripted.retry_texts[0]


def test_a_statement_that_fits_is_offered_whole():
    script = long_statement_script(leaves=3)
    region = statement_region(script)
    assert shown_regions({7: region}) == {7: region}


SMALL = ("import pandas as pd\n"
         "\n"
         "clean = pd.DataFrame({'age': [20.0, 35.0]})\n"
         "wide = clean.assign(age2=clean.age * 2, age3=clean.age * 3)\n"
         "report = wide[['age', 'age2']]\n")
WIDE = CodeFixRegion(code="wide = clean.assign(age2=clean.age * 2, age3=clean.age * 3)", start_line=4,
                     start_column=0, end_line=4, end_column=59)


@pytest.mark.parametrize("reply, accepted", [
    # `age2` is read on the next line; `age3` is read nowhere.
    ("wide = clean.copy()", False),
    ("wide = clean.assign(age2=clean.age * 2)", True),
])
def test_a_fix_that_no_longer_makes_a_column_the_script_reads_is_refused(reply, accepted):
    refused = {"code_fixes": [{"object_id": 7, "code_fix": reply, "code_fix_description": "d"}]}
    scripted = Script(refused, {"code_fixes": [{"object_id": 7, "code_fix": "wide = clean.assign(age2=clean.age)",
                                                "code_fix_description": "d"}]})
    code_context = FullCodeContext(original_code=SMALL, code_fix_regions={7: WIDE},
                                   test_result_metadata={7: {"test_name": "z_score"}},
                                   dataset_metadata={7: {"object_id": 7}}, code_scan_results=None)
    agent(scripted).query(PydanticPrompt(), code_context=code_context)
    assert scripted.retry_texts == ([] if accepted else [
        "The code fix no longer makes the column(s) `age2`, which the rest of the script reads: keep every column "
        "the script goes on to use."])
