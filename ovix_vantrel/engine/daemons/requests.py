"""The daemon's requests as typed values, read once where a request comes in.

Each `read` takes the decoded request (a JSON object) and never fails: a field is kept as it was
sent (a missing one as None), so that replies can still name it, and what is wrong with the fields
is settled there and then, in the refusal text the daemon gives for it. The handler decides when
to answer with that refusal, so that the order of its replies stays the one the extension knows.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

from ovix_vantrel.engine.daemons.utils import (
    get_value_from_json,
    json_type_name,
    not_a_script_text,
    wrong_type_text,
)


NO_FILE = "No file provided"


def _shown_value(value: Any) -> str:
    return f"the text {value!r}" if isinstance(value, str) else f"a JSON {json_type_name(value)}"


@dataclass(frozen=True)
class ScanRequest:
    """A "scan" request: the script under "path" as "file", and the workspace it is read from."""

    file: Any
    workspace: Any
    # Why the fields name no script to scan; None when "path" is an object without "file", which is
    # answered as a request that names no file at all.
    refusal: str | None

    @classmethod
    def read(cls, payload: Mapping[str, Any]) -> ScanRequest:
        file = get_value_from_json(payload, "path", "file")
        workspace = get_value_from_json(payload, "path", "workspace")
        section = payload.get("path")
        if section is not None and not isinstance(section, Mapping):
            # The script's path given as "path" itself, the way the other actions give it.
            refusal = (f"{NO_FILE}: \"path\" is {_shown_value(section)}, where a scan names its script as "
                       '{"path": {"file": SCRIPT, "workspace": FOLDER}}')
        elif file is not None and not isinstance(file, str):
            refusal = wrong_type_text("path.file", "text", file)
        elif file is not None and workspace is not None and not isinstance(workspace, str):
            refusal = wrong_type_text("path.workspace", "text", workspace)
        else:
            refusal = not_a_script_text(file) if file is not None else None
        return cls(file, workspace, refusal)


CELL_REFUSAL = "Bad request"


@dataclass(frozen=True)
class CellScanRequest:
    """A "scan_cell" request: one notebook cell's code, the cell and its notebook, at the top level."""

    cell_id: Any
    code: Any
    notebook: Any
    workspace: Any
    refusal: str | None

    @classmethod
    def read(cls, payload: Mapping[str, Any]) -> CellScanRequest:
        cell_id, code, notebook = payload.get("cellId"), payload.get("code"), payload.get("filename")
        refusal = CELL_REFUSAL if not cell_id or not code or not notebook else None
        return cls(cell_id, code, notebook, payload.get("workspace"), refusal)


@dataclass(frozen=True)
class AnalysisRequest:
    """A "test", "rca" or "run_dsa" request: a test of a scanned file, with what running it needs."""

    action: Any
    test_id: Any
    path: Any
    test_config: Any
    rca_config: Any
    line_no: Any
    # The fields the request does not hold at all (a JSON null is a value the runner judges).
    absent: frozenset[str] = field(default_factory=frozenset)

    @classmethod
    def read(cls, payload: Mapping[str, Any]) -> AnalysisRequest:
        needed = ("test_config", "rca_config", "line_no")
        return cls(payload.get("action"), payload.get("test_id"), payload.get("path"),
                   *(payload.get(name) for name in needed),
                   absent=frozenset(name for name in needed if name not in payload))

    @property
    def test_id_refusal(self) -> str | None:
        """Why the test cannot be told apart from the others: its "test_id" is no text."""
        return None if isinstance(self.test_id, str) else wrong_type_text("test_id", "text", self.test_id)

    @property
    def alias(self) -> Any:
        """The test's alias, which labels its failures on the dashboard."""
        return self.test_config.get("alias") if isinstance(self.test_config, dict) else None

    def needed(self, name: str) -> Any:
        """The value of the field `name`, which the handler cannot do without."""
        if name in self.absent:
            raise ValueError(f'The "{self.action}" request has no "{name}"')
        return getattr(self, name)


@dataclass(frozen=True)
class AssessmentRequest:
    """A "run_assessment_agent" request: the scanned file to assess, under "path"."""

    path: Any

    @classmethod
    def read(cls, payload: Mapping[str, Any]) -> AssessmentRequest:
        return cls(payload.get("path"))


@dataclass(frozen=True)
class LlmConfigRequest:
    """An "update_LLM_config" request: the agents' switch, and the provider and key to store, if any."""

    enabled: bool
    provider: Any
    api_key: Any

    @classmethod
    def read(cls, payload: Mapping[str, Any]) -> LlmConfigRequest:
        return cls(bool(payload.get("enableLLMIntegration")), payload.get("provider"), payload.get("apiKey"))
