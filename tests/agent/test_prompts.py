"""The prompt store, the code-fix user prompt and the template loader."""

from __future__ import annotations

import re
from types import SimpleNamespace

import pytest

import ovix_vantrel.agent.prompts as prompts_package
from ovix_vantrel.agent.prompts import Prompt, PydanticPrompt, get_prompt, prompt_store
from ovix_vantrel.agent.prompts import utils as prompt_utils
from ovix_vantrel.agent.prompts.utils import PromptLoader

RULES_AND_HEAD = (
    "\n"
    "The following code snippets (indexed by dataset id) produced datasets that resulted in a failed test as "
    "outlined in the test summary.\n"
    "\n"
    "Use the following rules to suggest a code fix.\n"
    "\n"
    "1. Fix only the issues that the test summary shows as having their root cause in the test and its associated "
    "datasets.\n"
    "2. If the root-cause issue cannot be identified, consider all issues to have their root cause in the test and "
    "the associated\n"
    "dataset.\n"
    "3. The suggested fix should preserve the schema and integrity of any dataframe.\n"
    "4. Fix the issue at the lines identified by the code snippet, keep the fix as specific to the features\n"
    "associated with the issue (if any) as possible, and under no circumstances violate the schema and integrity of "
    "any dataframe.\n"
    "\n"
    "Imports:\n")
TAIL = ("\n\nDo not reinterpret the metadata; use the summaries exactly as written.\n\n"
        "Output the corrected Python code snippets and a short explanation explaining why the code was fixed.\n")


@pytest.mark.parametrize("prompt, expected", [
    (PydanticPrompt(), RULES_AND_HEAD + TAIL),
    (PydanticPrompt(imports=""), RULES_AND_HEAD + TAIL),
    (PydanticPrompt(imports="import numpy as np\nimport pandas as pd"),
     RULES_AND_HEAD + "These are the packages imported in my script: import numpy as np\nimport pandas as pd" + TAIL),
])
def test_pydantic_prompt_text(prompt, expected):
    assert prompt == expected
    assert isinstance(prompt, Prompt) and isinstance(prompt, str)


def test_prompts_package_exports():
    assert prompts_package.__all__ == ["Prompt", "PydanticPrompt", "get_prompt"]


@pytest.mark.parametrize("name", ["system_prompt", "documentation_system_prompt", "assessment_system_prompt"])
def test_packaged_system_prompts(name):
    assert get_prompt(name).strip()


@pytest.fixture
def prompt_files(tmp_path, monkeypatch):
    """Points the store and the loader at a folder of the test's own files."""
    folder = SimpleNamespace(files=lambda package: tmp_path)
    monkeypatch.setattr(prompt_store, "resources", folder)
    monkeypatch.setattr(prompt_utils, "resources", folder)

    def write(name: str, text: str) -> None:
        (tmp_path / name).write_text(text)

    return write


@pytest.mark.parametrize("text, name, expected", [
    ("system_prompt: ''\n", "system_prompt", ""),
    ("system_prompt: |\n  Fix it.\n  Now.\nother: 1\n", "system_prompt", "Fix it.\nNow.\n"),
])
def test_store_returns_the_text_unchanged(prompt_files, text, name, expected):
    prompt_files("system_prompt.yml", text)
    assert get_prompt(name) == expected


@pytest.mark.parametrize("text, message", [
    (None, "Unable to open config"),
    ("", "Unable to open config"),
    ("- a\n- b\n", "Unable to open config"),
    ("system_prompt: [unclosed\n", "Unable to open config"),
    ("system_prompt:\n", "Prompt 'system_prompt' not found in config"),
    ("other: x\n", "Prompt 'system_prompt' not found in config"),
])
def test_store_failures(prompt_files, text, message):
    if text is not None:
        prompt_files("system_prompt.yml", text)
    with pytest.raises(Exception, match=f"^{message}$") as caught:
        get_prompt("system_prompt")
    assert type(caught.value) is Exception
    if text is None:
        assert isinstance(caught.value.__cause__, FileNotFoundError)


@pytest.mark.parametrize("text, error, message", [
    ("", TypeError, "YAML root must be a dictionary"),
    ("- a\n", TypeError, "YAML root must be a dictionary"),
    ("other: {}\nreconciliation_agent: [a]\n", TypeError, "Agent 'reconciliation_agent' must be a dictionary"),
    ("5: x\n", TypeError, "Agent '5' must be a dictionary"),
])
def test_loader_refuses_files_of_the_wrong_shape(prompt_files, text, error, message):
    prompt_files("prompts.yml", text)
    with pytest.raises(error, match=f"^{message}$"):
        PromptLoader("prompts.yml")


TEMPLATES = """\
reconciliation_agent:
  system: Merge fixes <carefully> & well.
  user: "{{ imports_description }}|{{ missing }}|"
  empty: ''
  number: 5
emptyagent: {}
other_agent:
  extra: kept
"""


@pytest.mark.parametrize("agent_key, template_type, variables, expected", [
    ("reconciliation_agent", "system", {}, "Merge fixes <carefully> & well."),
    ("reconciliation_agent", "user", {"imports_description": "a < b & \"c\" 'd' >", "unused": 1},
     "a < b & \"c\" 'd' >||"),
    ("reconciliation_agent", "number", {}, "5"),
    ("reconciliation_agent", "user", {"imports_description": 3.5}, "3.5||"),
])
def test_loader_renders_variables_as_they_are(prompt_files, agent_key, template_type, variables, expected):
    prompt_files("prompts.yml", TEMPLATES)
    assert PromptLoader("prompts.yml").render(agent_key, template_type, **variables) == expected


@pytest.mark.parametrize("agent_key, template_type, message", [
    ("emptyagent", "user", "Agent key 'emptyagent' not found."),
    ("nobody", "user", "Agent key 'nobody' not found."),
    ("reconciliation_agent", "empty", "Template type 'empty' not found for agent 'reconciliation_agent'."),
    ("reconciliation_agent", "assistant", "Template type 'assistant' not found for agent 'reconciliation_agent'."),
])
def test_loader_render_failures(prompt_files, agent_key, template_type, message):
    prompt_files("prompts.yml", TEMPLATES)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        PromptLoader("prompts.yml").render(agent_key, template_type)


def test_loader_reads_its_file_once(prompt_files):
    prompt_files("prompts.yml", TEMPLATES)
    loader = PromptLoader("prompts.yml")
    prompt_files("prompts.yml", "reconciliation_agent:\n  system: changed\n")
    assert loader.render("reconciliation_agent", "system") == "Merge fixes <carefully> & well."


def test_packaged_reconciliation_templates():
    loader = PromptLoader("reconciliation_prompts.yml")
    assert loader.render("reconciliation_agent", "system").strip()
    assert "This script imports no packages." in loader.render(
        "reconciliation_agent", "user", imports_description="This script imports no packages.")
