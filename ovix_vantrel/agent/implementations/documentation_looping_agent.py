"""The older documentation agent: notes per section from one Gemini run each, then a final write-up."""

from __future__ import annotations

from typing import Any, Optional

from pydantic import BaseModel

from ovix_vantrel.agent.base_agent_h import BaseAgent
from ovix_vantrel.agent import settings
from ovix_vantrel.agent.failures import complete_run
from ovix_vantrel.agent.fix_checks import replies_named
from ovix_vantrel.agent.prompts.code_block import code_block
from ovix_vantrel.agent.implementations.services import GoogleService, llm_enabled
from ovix_vantrel.agent.runtime import Agent, AgentRunResult, ModelSettings
from ovix_vantrel.agent.scan_metadata import key_states
from ovix_vantrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult

try:
    from IPython.display import display
except ImportError:  # pragma: no cover - IPython is a dependency; outside it, lines go to stdout
    display = print

_MARGIN = " " * 8
_BULLET = " " * 12 + "- "


class DocumentationBuilderOutput(BaseModel):
    documentation: str


class DocumentationOutput(BaseModel):
    technical: str
    business: str


def _gemini_agent(api_key: str, model_name: str, system_prompt: str, output_type: type) -> Agent:
    model = GoogleService().get_model(api_key=api_key, model_name=model_name, settings=ModelSettings(temperature=0))
    return Agent(model, system_prompt=system_prompt, output_type=output_type)


def _lines(*lines: str) -> str:
    return "\n".join(lines)


# Section key -> (operation, display text, heading, focus items).
_SECTIONS: dict[str, tuple[str, str, str, tuple[str, ...]]] = {
    "Technical": ("_run_technical_query", "Running Technical Query", "Documentation Section: Technical Layer",
                  ("Data transformations", "Table structures", "Code dependencies", "Job schedules",
                   "Model details")),
    "Businesss": ("_run_business_query", "Running Business Query", "Documentation Section: Business Layer",
                  ("Plain-English explanations of code functionality",
                   "Input and output formats (in business terms)",
                   "Business logic and rules (including key steps in processing)")),
    "Governance": ("_run_governance_query", "Running Governance Query", "Documentation Section: Governance Layer",
                   ("Potentially sensitive data (e.g. personal data)", "Compliance considerations",
                    "Data retention policies")),
}
_LOOPED_SECTIONS = ("Technical", "Businesss")


def _section_prompt(heading: str, focus: tuple[str, ...], code: str, sr: list) -> str:
    return _lines(
        "",
        _MARGIN + heading,
        "",
        _MARGIN + "Focus on reviewing:",
        *(_BULLET + item for item in focus),
        "",
        _MARGIN + "Code:",
        code_block(code),
        "",
        _MARGIN + "Metadata from key nodes in code scan:",
        _MARGIN + str(sr),
        "",
        _MARGIN + "Remember to keep all comments on the topic stated above, multiple other sections are being "
                  "written so there is no need to comment on anything else.",
        _MARGIN,
    )


class _GeminiDocumentationAgent(BaseAgent):
    """An agent on one Gemini model that answers in its class's output type."""

    _system_prompt: str
    _output_type: type

    def __init__(self, api_key: str, agent: str = "gemini-2.5-pro", system_prompt: Optional[str] = None,
                 max_query_retries: int = 1) -> None:
        self.api_key = api_key
        self.agent = _gemini_agent(api_key, agent, system_prompt or self._system_prompt, self._output_type)
        self.max_query_retries = max_query_retries

    def _run(self, prompt: str) -> AgentRunResult:
        with replies_named():
            return complete_run(self.agent.run_sync(prompt))

    def __repr__(self) -> str:
        # The key stays out of every text form of the agent.
        return f"{type(self).__name__}()"


class _DocumentaionBuilderGoogleAgent(_GeminiDocumentationAgent):
    _output_type = DocumentationBuilderOutput
    _system_prompt = "\n" + _lines(
        "You are a meticulous data science assistant. Your task is to provide detailed documentaion notes for "
        "the users code for the sub-section detailed below.",
        "",
        "Please make bullet points for your notes.",
        "",
        "Be as concise as possible while still being thorough.",
        "",
        "Make sure to only focus on the section requested below, other sections will be handled separately.",
        "",
        "Make no assumptions about external context, focus only on the code and metadata provided.",
        "",
        "Please focus on the following section:",
    ) + "\n"

    def _run_section(self, section: str, code: str, sr: list) -> AgentRunResult:
        _, display_text, heading, focus = _SECTIONS[section]
        display(display_text)
        return self._run(_section_prompt(heading, focus, code, sr))

    def _run_technical_query(self, code: str, sr: list) -> AgentRunResult:
        return self._run_section("Technical", code, sr)

    def _run_business_query(self, code: str, sr: list) -> AgentRunResult:
        return self._run_section("Businesss", code, sr)

    def _run_governance_query(self, code: str, sr: list) -> AgentRunResult:
        return self._run_section("Governance", code, sr)

    def _choose_query(self, code: str, sr: list, section: str) -> Optional[AgentRunResult]:
        if section not in _SECTIONS:
            display(f"Error: Section - {section} Not Found")
            return None
        operation = _SECTIONS[section][0]
        return getattr(self, operation)(code, sr)

    def _get_terminal_nodes(self, scan_results: AbstractCodeScannerResult) -> list:
        def report_unknown(state: Any) -> None:
            display(f"Error: Unknown Type - {type(state)}")

        return [state.metadata_json() for state in key_states(scan_results.values, on_other=report_unknown)]

    def looping_query(self, code: str, scan_results: AbstractCodeScannerResult) -> dict:
        terminal_nodes = self._get_terminal_nodes(scan_results)
        return {section: self._choose_query(code, terminal_nodes, section).output.documentation
                for section in _LOOPED_SECTIONS}


class DocumentationLoopingAgent(_GeminiDocumentationAgent):
    _output_type = DocumentationOutput
    _system_prompt = "\n" + _lines(
        "You are a meticulous data science assistant. Your task is to provide documentaion for the users code "
        "using the notes generated previously.",
        "",
        "The code has already been picked apart in great detail with notes written, it is attached only for "
        "context.",
        "",
        "Please write documentation with the following sections:",
        "    - Technical Layer: Explanations of data transformations, table scrtuctures, code dependencies, "
        "job schedules, and model details.",
        "    - Business Layer: A 'plain-business English' explanations of what the code does, its inputs, and "
        "its output formats. Please leave a space in the report for the user to add the name of the data owner "
        "and key stakeholders.",
        "",
        "- Use a professional, friendly, and concise tone.",
        "- Return the content for each heading in markdown format in a bullet point list.",
        "- Provide only the requested documentation, avoid adding any extra information.",
        "- Remember to focus on the code provided and avoid making assumptions about external context.",
        "",
        "- Code will be provided for context, but please stick to the feedback already generated.",
        "- Feedback has been provided for the Technical, Busienss, and Governance Layers.",
    ) + "\n"

    @staticmethod
    def _results_lines(code: str, results_dict: dict) -> list[str]:
        return ["", _MARGIN + "The full code for context:", code_block(code), "",
                _MARGIN + "All of the restuts for each heading in dictionary format:", _MARGIN + str(results_dict)]

    def _final_query(self, code: str, results_dict: dict) -> AgentRunResult:
        return self._run(_lines(*self._results_lines(code, results_dict), _MARGIN))

    def _final_feedback_query(self, code: str, results_dict: dict, feedback_details: str) -> AgentRunResult:
        return self._run(_lines(
            *self._results_lines(code, results_dict),
            "",
            "",
            _MARGIN + "The user has previosuly run this workflow and said they weren't happy with the output. "
                      "They provided the following feedback on the documentation generated last time:",
            _MARGIN + feedback_details,
            "",
            _MARGIN + "Please update the documentation based on this feedback.",
            _MARGIN,
        ))

    def query(self, code: str, scan_results: AbstractCodeScannerResult) -> tuple[AgentRunResult, dict]:
        results = _DocumentaionBuilderGoogleAgent(self.api_key).looping_query(code, scan_results)
        return self._final_query(code, results), results

    def feedback_query(self, code: str, scan_results: AbstractCodeScannerResult,
                       feedback_details: str) -> tuple[AgentRunResult, dict]:
        results = _DocumentaionBuilderGoogleAgent(self.api_key).looping_query(code, scan_results)
        return self._final_feedback_query(code, results, feedback_details), results


class PydanticAIAgentProvider:
    _instance: Optional[BaseAgent] = None

    @classmethod
    def get_instance(cls) -> Optional[BaseAgent]:
        if not llm_enabled():
            return None
        if cls._instance is None:
            api_key = settings.setting("GOOGLE_API_KEY")
            if api_key:
                cls._instance = DocumentationLoopingAgent(api_key=api_key)
        return cls._instance
