"""The IDE chat: option menus, reports, DSA+ and free conversation with an agent about the open file."""

from __future__ import annotations

import dataclasses
import logging
import traceback
import uuid
from typing import Any

from ovix_vantrel.agent.implementations.services import llm_enabled
from ovix_vantrel.agent.failures import (
    NO_KEY,
    EMPTY,
    EmptyReplyError,
    failed_tool_call,
    failure_line,
    named_reply_failure,
    was_cut_off,
)
from ovix_vantrel.agent.fix_checks import malformed_reply
from ovix_vantrel.agent.keys import hide_keys
from ovix_vantrel.agent.runtime import UnexpectedModelBehavior, capture_run_messages
from ovix_vantrel.engine.daemons.request_handlers.chat_handler.agent import (
    INSTRUCTIONS,
    _model_config,
    base_agent,
    history,
)
from ovix_vantrel.engine.daemons.request_handlers.chat_handler.dsa_plus import dsa_plus, run_dsa_plus
from ovix_vantrel.engine.daemons.request_handlers.chat_handler.model_config import ENV_TO_NAMES, ModelConfig
from ovix_vantrel.engine.daemons.request_handlers.chat_handler.summaries import (
    env,
    summarize_code_fixes,
    summarize_pipeline_tests,
    summarize_rca_analysis,
    summarize_reconciled_code_fixes,
)
from ovix_vantrel.engine.daemons.request_handlers.chat_handler.tools import (
    assess_quality,
    assess_quality_tool,
    generate_code_documentation_tool,
    generate_documentation,
    get_source_code,
)
from ovix_vantrel.engine.daemons.request_handlers.chat_handler.types import (
    AgentDeps,
    AgentResult,
    ChatOption,
    DocType,
    Fixes,
    ReconciledFixes,
    SuggestedChange,
)
from ovix_vantrel.engine.daemons.scan_store import ScanStore
from ovix_vantrel.engine.daemons.utils import SendJsonProtocol, publish_json, wrong_type_text

__all__ = [
    "AgentDeps", "AgentResult", "ChatOption", "DocType", "ENV_TO_NAMES", "Fixes", "INSTRUCTIONS", "ModelConfig",
    "ReconciledFixes", "SuggestedChange", "_model_config", "assess_quality", "assess_quality_tool",
    "base_agent", "dsa_plus", "env", "generate_code_documentation_tool", "generate_documentation",
    "get_source_code", "handle_run_llm_chat", "history", "run_dsa_plus", "summarize_code_fixes",
    "summarize_pipeline_tests", "summarize_rca_analysis", "summarize_reconciled_code_fixes",
]

logger = logging.getLogger(__name__)

ABSENT = "???"
NO_FILE_NOTICE = "No file selected. Open a file first to get recommendations."
NO_KEY_NOTICE = NO_KEY
LLM_OFF_NOTICE = ("LLM features are off: turn them on in the settings (or set OVIX_LLM_ENABLED=1 in the "
                  "environment) to use the chat.")
GREETING = "Welcome to the Ovix Vantrel Base Chat!\n\n"
MAIN_MENU_MESSAGE = "What would you like to do?"
MAIN_MENU = [
    {"id": "dsa_plus", "text": "Test and fix my pipeline"},
    {"id": "generate_documentation", "text": "Document my code"},
    {"id": "assess_quality", "text": "Assess my code"},
    {"id": "general_chat", "text": "Something else..."},
]
DOCUMENTATION_MENU_MESSAGE = "## Generate Documentation\n\nWhat are you interested in?"
DOCUMENTATION_MENU = [
    {"id": "generate_documentation:technical", "text": "Generate technical documentation for this code"},
    {"id": "generate_documentation:business", "text": "Generate business documentation for this code"},
]
# Documentation option -> (kind, export name).
DOCUMENTATION_OPTIONS = {
    "generate_documentation:technical": (DocType.TECHNICAL, "technical-documentation.md"),
    "generate_documentation:business": (DocType.BUSINESS, "business-documentation.md"),
}


@dataclasses.dataclass
class _Turn:
    """One chat turn's replies: every one carries the turn's header."""

    header: dict
    publisher: SendJsonProtocol

    def respond_json(self, **fields: Any) -> None:
        publish_json({**self.header, **fields}, self.publisher)

    def respond_intro_msg(self, intro: bool = False) -> None:
        message = GREETING + MAIN_MENU_MESSAGE if intro else MAIN_MENU_MESSAGE
        self.respond_json(message=message, options=MAIN_MENU)

    def report(self, markdown: str, export_name: str) -> None:
        self.respond_json(message=markdown, export=True, exportName=export_name)

    def log(self, msg: str) -> None:
        self.report(msg + "\n\n", "analyse-code.md")


def _request_field(action_json: dict, key: str, absent: str) -> Any:
    value = action_json.get(key, absent)
    return absent if value is None else value


async def _handle_run_llm_chat(action_json: dict, scan_results_dict: ScanStore,
                               publisher_socket: SendJsonProtocol) -> None:
    filename = _request_field(action_json, "filename", ABSENT)
    message = _request_field(action_json, "message", ABSENT)
    option = _request_field(action_json, "option", "")
    for field, value in (("filename", filename), ("message", message), ("option", option)):
        if not isinstance(value, str):
            raise TypeError(wrong_type_text(field, "text", value))
    # A relative name is the workspace's file, as the scan read it, never one in the daemon's folder.
    path = filename if filename == ABSENT else scan_results_dict.resolve(filename)
    deps = AgentDeps(filename=path, scan_results=scan_results_dict.get(path), doc_type=None)
    turn = _Turn(header={"id": str(uuid.uuid4()), "type": "llm_chat_response", "filename": filename},
                 publisher=publisher_socket)

    # Reading the model name loads the `.env` file, where the switch is kept; with the switch off
    # no turn builds a model or sends anything, whatever the option.
    model_name = _model_config.get_model_name()
    if not llm_enabled():
        turn.respond_json(message=LLM_OFF_NOTICE)
        return
    if filename == ABSENT:
        turn.respond_json(message=NO_FILE_NOTICE)
        return
    if model_name is None:
        turn.respond_json(message=NO_KEY_NOTICE)
        return
    if message == ABSENT:
        turn.respond_intro_msg(intro=True)
        return

    if option == "generate_documentation":
        turn.respond_json(message=DOCUMENTATION_MENU_MESSAGE, options=DOCUMENTATION_MENU)
        return
    if option == "assess_quality":
        turn.report(await assess_quality(deps), "code-quality.md")
    elif option in DOCUMENTATION_OPTIONS:
        doc_type, export_name = DOCUMENTATION_OPTIONS[option]
        turn.report(await generate_documentation({**deps, "doc_type": doc_type}), export_name)
    elif option == "dsa_plus":
        await run_dsa_plus(deps, turn.log)
    else:
        await _free_chat(turn, message, deps)
        return
    turn.respond_intro_msg()


# The chat's tools as the user knows them: by the menu entry that does the same.
TOOL_LABELS = {"dsa_plus": MAIN_MENU[0]["text"], "generate_code_documentation_tool": MAIN_MENU[1]["text"],
               "assess_quality_tool": MAIN_MENU[2]["text"], "get_source_code": "Read the script's source"}
CUT_OFF_NOTE = "\n\n*(This reply was cut off at the model's token limit: it is incomplete.)*"


async def _free_chat(turn: _Turn, message: str, deps: AgentDeps) -> None:
    filename = deps["filename"]
    with capture_run_messages() as messages:
        try:
            # Awaited on the daemon's own loop: a blocking run could not start inside it.
            result = await base_agent.run(message, model=_model_config.get_model(), deps=deps,
                                          message_history=history[filename])
        except UnexpectedModelBehavior as error:
            named = (failed_tool_call(error, TOOL_LABELS) or named_reply_failure(error, messages)
                     or malformed_reply(error, messages))
            if named is None:
                raise
            raise named from error
    # A run's messages begin with the history it was given, so they replace it.
    history[filename] = result.all_messages()
    output = result.output if isinstance(result.output, AgentResult) else AgentResult(message=str(result.output))
    if not output.message.strip():
        # Blank space shown as the answer would read as a chat that never answered.
        raise EmptyReplyError(EMPTY)
    if was_cut_off(result.all_messages()):
        output = output.model_copy(update={"message": output.message + CUT_OFF_NOTE})
    turn.respond_json(**output.model_dump(mode="json"))


async def handle_run_llm_chat(action_json: dict, scan_results_dict: ScanStore,
                              publisher_socket: SendJsonProtocol) -> None:
    try:
        await _handle_run_llm_chat(action_json, scan_results_dict, publisher_socket)
    except Exception as error:
        # The reply names the failure in one line; the traceback is for the log.
        logger.error("llm_chat failed: %s", hide_keys("".join(traceback.format_exception(error))))
        publish_json({"type": "llm_chat_response", "filename": action_json.get("filename", "unknown"),
                      "error": failure_line(error)}, publisher_socket)
