"""The user prompt of a code-fix query: the rules of a fix and the script's imports."""

from __future__ import annotations

from ovix_vantrel.agent.prompt_budget import IMPORTS_TOKENS, within_tokens
from ovix_vantrel.agent.prompts.prompt import Prompt

_HEAD = (
    "\n"
    "The following code snippets (indexed by dataset id) produced datasets that resulted in a failed test "
    "as outlined in the test summary.\n"
    "\n"
    "Use the following rules to suggest a code fix.\n"
    "\n"
    "1. Fix only the issues that the test summary shows as having their root cause in the test and its "
    "associated datasets.\n"
    "2. If the root-cause issue cannot be identified, consider all issues to have their root cause in the "
    "test and the associated\n"
    "dataset.\n"
    "3. The suggested fix should preserve the schema and integrity of any dataframe.\n"
    "4. Fix the issue at the lines identified by the code snippet, keep the fix as specific to the features\n"
    "associated with the issue (if any) as possible, and under no circumstances violate the schema and "
    "integrity of any dataframe.\n"
    "\n"
    "Imports:\n"
)
_TAIL = (
    "\n"
    "\n"
    "Do not reinterpret the metadata; use the summaries exactly as written.\n"
    "\n"
    "Output the corrected Python code snippets and a short explanation explaining why the code was fixed.\n"
)
IMPORTS_LEAD = "These are the packages imported in my script: "


def imports_description(imports: object) -> str:
    """The script's imports as a prompt tells them, within their allowance; nothing when it has none."""
    return f"{IMPORTS_LEAD}{within_tokens(str(imports), IMPORTS_TOKENS)}" if imports else ""


class PydanticPrompt(Prompt):
    def __new__(cls, imports: str = "") -> PydanticPrompt:
        return super().__new__(cls, imports=imports)

    @staticmethod
    def _create_prompt(imports: str) -> str:
        return _HEAD + imports_description(imports) + _TAIL
