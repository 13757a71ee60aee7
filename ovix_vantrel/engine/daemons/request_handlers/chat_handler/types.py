"""The chat's records: what the model answers in, what every tool receives, and the fix maps."""

from __future__ import annotations

from enum import Enum
from typing import Any, Optional, TypedDict

from pydantic import BaseModel, Field

from ovix_vantrel.agent.agent_utils import SingleCodeFixWithOrigin
from ovix_vantrel.agent.code_reconciliation_base_agent import ReconciledSingleCodeFix


class SuggestedChange(BaseModel):
    description: str = Field(description="Description of the change")
    old_code: str = Field(description="Original line(s) of code. Code only.")
    new_code: str = Field(description="Proposed replacement code. Code only.")


class ChatOption(BaseModel):
    id: str = Field(description="String field used internally to uniquely id option")
    text: str = Field(description="Text presented to user as option")


class AgentResult(BaseModel):
    message: str = Field(description="Markdown message shown back to the user")
    suggested_changes: Optional[list[SuggestedChange]] = Field(
        default=None,
        description="Optional list of code changes to the file. These are\n"
                    "suggestions only and there is currently no mechanism by which we can apply them yet")
    options: Optional[list[ChatOption]] = Field(
        default=None,
        description="Optional list of possible responses for the user to take against your suggestion")


class DocType(Enum):
    BUSINESS = 0
    TECHNICAL = 1


class AgentDeps(TypedDict):
    """Dependencies used by agent's tools"""

    scan_results: Any
    filename: str
    doc_type: Optional[DocType]


Fixes = dict[int, list[SingleCodeFixWithOrigin]]
ReconciledFixes = dict[int, ReconciledSingleCodeFix]
