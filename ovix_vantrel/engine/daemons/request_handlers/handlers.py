"""Request handlers of the daemon: one per action, each owning its replies and failures."""

from __future__ import annotations

import contextlib
import importlib.metadata
import logging
import os
import platform
import sys
import uuid
from pathlib import Path
from typing import Any

import dotenv

from ovix_vantrel.agent import settings as agent_settings
from ovix_vantrel.agent.failures import NO_KEY, failure_line
from ovix_vantrel.agent.keys import hide_keys
from ovix_vantrel.agent.settings import forget_started_with
from ovix_vantrel.engine.daemons.offline_telemetry import fallback_anonymous_user_id
from ovix_vantrel.engine.daemons.scan_store import ScanStore
from ovix_vantrel.engine.daemons.utils import (
    AGENTS_EXTRA_MISSING,
    CODE_FIX_PROVIDER,
    PROVIDER_KEY_BY_NAME,
    PROVIDER_KEY_VARIABLES,
    DaemonContext,
    dotenv_entries,
    SendJsonProtocol,
    agents_installed,
    cell_position,
    chdir_project_workspace,
    error_report_text,
    forget_project_modules,
    format_rca_results,
    formatted_traceback,
    generate_recommendations,
    get_file_source,
    is_notebook,
    get_or_create_dotenv,
    load_attribute,
    load_dotenv_file,
    log_error_to_dashboard,
    notebook_cell_starts,
    notebook_error_cell,
    output,
    project_folders,
    publish_json,
    reset_agent_providers,
    run_rca,
    run_test,
    scan_error_file,
    scan_file,
    unstorable_key_reason,
    untested_models,
    without_shell_commands,
)
from ovix_vantrel.engine.daemons.requests import (
    AnalysisRequest,
    AssessmentRequest,
    NO_FILE,
    CellScanRequest,
    LlmConfigRequest,
    ScanRequest,
)
from ovix_vantrel.engine.daemons.request_handlers.login_handlers import (
    await_user_login,
    handle_authenticate,
    handle_get_authentication_status,
    handle_logout,
)
from ovix_vantrel.engine.memory_bound import memory_bound

try:
    from IPython import get_ipython
except ImportError:  # pragma: no cover - IPython is a dependency, but the daemon must not need it
    def get_ipython() -> Any:
        return None

__all__ = [
    "await_user_login",
    "handle_authenticate",
    "handle_get_authentication_status",
    "handle_logout",
    "handle_code_assessment",
    "handle_run_dsa",
    "handle_run_llm_chat",
    "handle_run_rca",
    "handle_run_test",
    "handle_scan",
    "handle_scan_cell",
    "handle_support_info",
    "handle_update_llm_config",
]


logger = logging.getLogger(__name__)


class DSAAgentNotFoundError(Exception):
    pass


def _scan_failure_text(error: BaseException) -> str:
    return str(error) or repr(error)


# --------------------------------------------------------------------------- scans

def handle_scan(*, action_json: dict, code_scanner: Any, recommender_repository: Any,
                scan_results_dict: ScanStore, publisher_socket: SendJsonProtocol,
                produce_recommendations: bool = True, telemetry: Any = None) -> None:
    request = ScanRequest.read(action_json)
    file_path, workspace = request.file, request.workspace
    if file_path is None:
        publish_json({"type": "scan_failure", "result": request.refusal or NO_FILE, "filename": None},
                     publisher_socket)
        return
    if request.refusal is not None:
        output(f"Scan Exception: {file_path}")
        publish_json({"type": "scan_failure", "result": request.refusal, "filename": file_path}, publisher_socket)
        output(f"Exception: {request.refusal}")
        return
    if workspace is None:
        workspace = Path.cwd()
    output(f"Workspace: {workspace}")
    output(f"Scanning Python File: {file_path}")

    try:
        # Helpers of the project edited since the last scan must run as they are now.
        forget_project_modules(project_folders(file_path, workspace))
        with chdir_project_workspace(file_path, workspace):
            scan_results_dict.keep(file_path, workspace, scan_file(code_scanner=code_scanner, path=file_path))
        output("Completed scan.")
    except Exception as error:
        output(f"Scan Exception: {file_path}")
        publish_json({"type": "scan_failure", "result": _scan_failure_text(error),
                      "filename": file_path, "traceback": formatted_traceback(error)},
                     publisher_socket)
        if telemetry is not None:
            log_error_to_dashboard(telemetry=telemetry, error_msg=error_report_text(error),
                                   event_type="scan", label="")
        output(f"Exception: {error}")
        return

    scan_results = scan_results_dict[file_path]
    output(f"Scan produced {len(scan_results.values)} objects.")

    try:
        scan_error = scan_results.scan_errors
        if scan_error is not None:
            scan_error.update(notebook_error_cell(scan_error, file_path))
            scan_error["filename"] = scan_error_file(scan_error.get("filename"), file_path)
        publish_json({"type": "df_lineage",
                      "result": scan_results.create_full_lineage_graph(graph_format="json"),
                      "filename": file_path, "scan_error": scan_error}, publisher_socket)
    except Exception as error:
        publish_json({"type": "lineage_failure", "result": str(error), "filename": file_path},
                     publisher_socket)
        if telemetry is not None:
            log_error_to_dashboard(telemetry=telemetry, error_msg=error_report_text(error),
                                   event_type="scan", label="lineage")
        return

    if not produce_recommendations:
        return
    try:
        output("Getting recommendations from scan...")
        from ovix_vantrel.engine.implementations.test_recommenders.recommender_repository import (
            recommendation_skips,
        )

        with recommendation_skips() as skipped, memory_bound("the recommendations"):
            records = generate_recommendations(recommender_repository=recommender_repository,
                                               scan_results=scan_results, source_path=file_path)
        # A recommender that failed on an object is told, never silently left out.
        publish_json({"type": "recommendations", "msg": f"Scanned {file_path}", "result": records,
                      "filename": file_path, "untested_models": untested_models(scan_results),
                      **({"skipped": skipped} if skipped else {})}, publisher_socket)
        output(f"Scan produced {len(records)} recommendations.")
    except Exception as error:
        publish_json({"type": "recommendation_failure", "result": str(error),
                      "filename": file_path}, publisher_socket)
        if telemetry is not None:
            log_error_to_dashboard(telemetry=telemetry, error_msg=error_report_text(error),
                                   event_type="scan", label="recommendation")


_DAEMON_MODULE = "ovix_vantrel.engine.daemons.full.daemon"


def no_notebook_shell_text() -> str:
    """Why a cell cannot be scanned by a daemon that runs outside IPython, and how to start one that can:
    a cell runs among the names the notebook's earlier cells made, which only the shell holds."""
    return ("No IPython shell runs this daemon, so there are no notebook names to run the cell among: "
            '"scan_cell" serves cells only in a daemon started inside IPython, as in '
            f"{sys.executable} -m IPython -m {_DAEMON_MODULE} -- --publish-port PORT --subscribe-port PORT; "
            'a daemon started as a plain program scans the whole notebook with the "scan" action')


def handle_scan_cell(action_json: dict, context: DaemonContext) -> None:
    request = CellScanRequest.read(action_json)
    cell_id, code, notebook_path, workspace = request.cell_id, request.code, request.notebook, request.workspace
    if request.refusal is not None:
        publish_json({"type": "scan_cell_failure", "result": request.refusal}, context.publisher)
        return
    try:
        shell = get_ipython()
        if shell is None:
            raise RuntimeError(no_notebook_shell_text())
        with chdir_project_workspace(notebook_path, workspace):
            scan_results = context.code_scanner.scan_code(
                without_shell_commands(code), scan_globals={"__file__": notebook_path}, scan_locals=shell.user_ns)
        if scan_results.scan_errors is not None:
            # The cell runs under the scanner's marker name; its line is one of the cell's own.
            scan_results.scan_errors["filename"] = scan_error_file(scan_results.scan_errors.get("filename"),
                                                                   notebook_path)
        publish_json({"type": "df_lineage_cell",
                      "result": scan_results.create_full_lineage_graph(graph_format="json"),
                      "filename": cell_id, "scan_error": scan_results.scan_errors},
                     context.publisher)
        output("Completed scan.")
    except Exception as error:
        output(f"Scan Exception: {notebook_path}")
        publish_json({"type": "scan_failure", "result": _scan_failure_text(error),
                      "filename": notebook_path, "traceback": formatted_traceback(error)},
                     context.publisher)


def failure_text(error: BaseException) -> str:
    """A failure's text: an ordinary error's message; for anything else the model's code raised (an
    exit, an interrupt), what it raised, since its message alone ("0", nothing) says nothing."""
    if isinstance(error, Exception):
        return str(error)
    message = str(error)
    return f"The model's code raised {type(error).__name__}" + (f": {message}" if message else "")


def _stored_scan(scan_results_dict: ScanStore, path: Any) -> Any:
    """The scan result a test or RCA request's "path" names; a request for a file the daemon
    holds no scan of is refused with a reason, rather than with the bare path of a failed lookup."""
    if not isinstance(path, str):
        raise ValueError('The request has no "path" text naming a scanned file')
    if path not in scan_results_dict:
        raise ValueError(f"The file {path} has not been scanned: scan it before running its tests")
    return scan_results_dict[path]


def _report_test_error(telemetry: Any, request: AnalysisRequest, error: BaseException, event_type: str) -> None:
    """Report a failed test or RCA to the dashboard, labelled with the test's alias."""
    if telemetry is None:
        return
    log_error_to_dashboard(telemetry=telemetry, error_msg=error_report_text(error), event_type=event_type,
                           label=request.alias)


def handle_run_test(action_json: dict, scan_results_dict: ScanStore, test_results_dict: dict,
                    rca_recommender: Any, telemetry: Any, publisher_socket: SendJsonProtocol) -> None:
    request = AnalysisRequest.read(action_json)
    test_id, path = request.test_id, request.path
    if request.test_id_refusal is not None:
        # The extension matches the reply to its test by this text.
        output(f"Test Exception: {test_id}")
        publish_json({"type": "test_failure", "result": request.test_id_refusal,
                      "test_id": test_id, "filename": path}, publisher_socket)
        return
    try:
        output(f"Test started: {test_id}")
        output(f"Using scan results for {path}")
        scan_results = _stored_scan(scan_results_dict, path)
        if scan_results is None:
            # The extension waits for an answer to every test request, this one included.
            raise ValueError(f"The scan of {path} holds no results to test")
        record = run_test(scan_results=scan_results, rca_recommender=rca_recommender,
                          line_number=request.needed("line_no"),
                          test_config=request.needed("test_config"), telemetry=telemetry)
        record["test_id"] = test_id
        publish_json({"type": "test_result", "result": record, "filename": path}, publisher_socket)
        output(f"Test finished: {test_id}")
        test_results_dict[test_id] = record
    # The model's own code may raise anything (`sys.exit` in `predict`, a KeyboardInterrupt): that
    # is the test's failure, and the scan stays for the next test.
    except BaseException as error:
        output(f"Test Exception: {test_id}")
        logger.debug("Test %s failed", test_id, exc_info=error)
        publish_json({"type": "test_failure", "result": failure_text(error), "test_id": test_id, "filename": path},
                     publisher_socket)
        _report_test_error(telemetry, request, error, event_type="test")
        output(f"Exception: {error}")
        test_results_dict.pop(test_id, None)


def handle_run_rca(action_json: dict, scan_results_dict: ScanStore, publisher_socket: SendJsonProtocol,
                   telemetry: Any) -> None:
    request = AnalysisRequest.read(action_json)
    test_id, path = request.test_id, request.path
    try:
        output(f"RCA started on failed test : {test_id}")
        scan_results = _stored_scan(scan_results_dict, path)
        if scan_results is None:
            # The extension waits for an answer to every RCA request, this one included.
            raise ValueError(f"The scan of {path} holds no results to analyse")
        _run_and_publish_rca(request, scan_results, publisher_socket)
    except BaseException as error:  # as a test's (see `handle_run_test`)
        logger.debug("RCA %s failed", test_id, exc_info=error)
        output(f"RCA Exception on : {test_id}")
        publish_json({"type": "rca_failure",
                      "result": {"state": "error", "result": failure_text(error), "test_id": test_id,
                                 "filename": path}},
                     publisher_socket)
        _report_test_error(telemetry, request, error, event_type="rca")
        output(f"Exception: {error}")


def _run_and_publish_rca(request: AnalysisRequest, scan_results: Any, publisher_socket: SendJsonProtocol) -> Any:
    """Run the analysis of the request's failed test and publish its "rca_result"."""
    test_id, path = request.test_id, request.path
    rca_results = run_rca(scan_results=scan_results, test_config=request.needed("test_config"),
                          rca_config=request.needed("rca_config"))
    record, interpretation = format_rca_results(rca_results, scan_results.lineage_labels(), path)
    output(f"RCA finished on failed test : {test_id}")
    record["state"] = "completed"
    record["test_id"] = test_id
    record["interpretation"] = interpretation
    record["rca_subgraph"] = rca_results.get_rca_data_lineage_subgraph(lineage_format="json")
    publish_json({"type": "rca_result", "result": record, "filename": path}, publisher_socket)
    output(f"RCA published on failed test : {test_id}")
    return rca_results


def _code_fix_agent() -> Any:
    provider = load_attribute(*CODE_FIX_PROVIDER)
    return None if provider is None else provider.get_instance()


NO_AGENT = NO_KEY


def _no_agent_text() -> str:
    """Why no agent answers: the agents are off, or no provider key is set."""
    return NO_AGENT if agent_settings.llm_enabled() else agent_settings.AGENTS_OFF


def _assessment_error(reason: str) -> dict:
    # Every reason as a list of lines, as the extension shows the reason of a refused request.
    return {"state": "error", "result": [reason + "\n"]}


def _log_failure(action: str, error: BaseException) -> None:
    """The traceback of a failed agent action, for the log only, with every key masked."""
    logger.error("%s failed: %s", action, hide_keys("".join(formatted_traceback(error))))


async def handle_run_dsa(action_json: dict, scan_results_dict: ScanStore,
                         publisher_socket: SendJsonProtocol) -> None:
    request = AnalysisRequest.read(action_json)
    test_id, path = request.test_id, request.path
    if not agents_installed():
        output(f"DSA Exception on : {test_id}")
        publish_json({"type": "dsa_failure",
                      "result": {"state": "error", "result": AGENTS_EXTRA_MISSING, "test_id": test_id,
                                 "filename": path}}, publisher_socket)
        return
    from ovix_vantrel.agent.agent_utils import collect_root_cause_datasets
    from ovix_vantrel.agent.code_fix_base_agent import FullCodeContext
    from ovix_vantrel.agent.prompts import PydanticPrompt
    from ovix_vantrel.agent.runtime import run_usage

    try:
        agent = _code_fix_agent()
        if agent is None:
            output(f"DSA Exception on : {test_id}")
            publish_json({"type": "dsa_failure",
                          "result": {"state": "error", "result": _no_agent_text(), "test_id": test_id,
                                     "filename": path}}, publisher_socket)
            return
        output(f"RCA started on failed test : {test_id}")
        scan_results = scan_results_dict.get(path) if isinstance(path, str) else None
        if scan_results is None:
            raise ValueError("Scan results not found for file")
        rca_results = _run_and_publish_rca(request, scan_results, publisher_socket)

        output("Preparing prompt")
        code_fix_regions, test_result_metadata, dataset_metadata = collect_root_cause_datasets(
            rca_results, scan_results)
        if not code_fix_regions:
            # No statement to put a fix in: asking the model could only end in a refusal.
            raise ValueError("The root-cause analysis found no dataset statement to fix")
        prompt = PydanticPrompt(imports=scan_results.imports)
        output("Making query to Pydantic Agent")
        source_path = scan_results_dict.resolve(path)
        code_context = FullCodeContext(original_code=get_file_source(source_path),
                                       code_fix_regions=code_fix_regions,
                                       code_scan_results=scan_results, test_result_metadata=test_result_metadata,
                                       dataset_metadata=dataset_metadata)
        response = await agent.query_async(prompt=prompt, code_context=code_context)
        output("Response from agent received")
        code_fixes = response.output.code_fixes
        if not code_fixes:
            raise ValueError("The agent proposed no code fix")
        fix = code_fixes[0]
        region = code_fix_regions.get(fix.object_id)
        if region is None:
            raise ValueError(f"The agent's fix names dataset {fix.object_id}, which has no code region")
        usage = run_usage(response)
        publish_json({"type": "dsa_result", "result": {
            "state": "completed",
            "test_id": test_id,
            "code_fix": fix.code_fix,
            "original": region.code,
            "originalLine": region.start_line,
            "originalStartLine": region.start_line,
            "originalStartColumn": region.start_column,
            "originalEndLine": region.end_line,
            "originalEndColumn": region.end_column,
            "description": fix.code_fix_description,
            "inputTokens": usage.input_tokens,
            "outputTokens": usage.output_tokens,
            # In a notebook, the cell the fix goes into, as a recommendation names its cell.
            **(cell_position(notebook_cell_starts(source_path), region.start_line) if is_notebook(source_path)
               else {}),
        }, "filename": path}, publisher_socket)
    except Exception as error:
        output(f"DSA Exception on : {test_id}")
        message = failure_line(error)
        _log_failure("run_dsa", error)
        publish_json({"type": "dsa_failure", "result": {"state": "error", "result": message, "test_id": test_id},
                      "filename": path}, publisher_socket)
        output(f"Exception: {message}")


def _unassessable_path_reason(path: Any, scan_results_dict: ScanStore) -> str | None:
    """Why the request's path names no scan to assess, if it names none."""
    if not isinstance(path, str):
        return "No file provided: the request needs the scanned file's path under \"path\""
    if scan_results_dict.get(path) is None:
        return f"Scan results not found for file {path!r}: scan it first"
    return None


async def handle_code_assessment(action_json: dict, scan_results_dict: ScanStore,
                                 publisher_socket: SendJsonProtocol) -> None:
    path = AssessmentRequest.read(action_json).path
    if not agents_installed():
        output(f"Assessment exception on : {path}")
        publish_json({"type": "assessment_error", "result": _assessment_error(AGENTS_EXTRA_MISSING),
                      "filename": path}, publisher_socket)
        return
    from ovix_vantrel.agent.providers import CodeAssessmentProvider

    assessment_agent = CodeAssessmentProvider.get_instance()
    if assessment_agent is None:
        output(f"Assessment exception on : {path}")
        publish_json({"type": "assessment_error", "result": _assessment_error(_no_agent_text()),
                      "filename": path}, publisher_socket)
        return
    reason = _unassessable_path_reason(path, scan_results_dict)
    if reason is not None:
        output(f"Assessment Exception on : {path}")
        publish_json({"type": "assessment_error", "result": _assessment_error(reason),
                      "filename": path}, publisher_socket)
        return
    try:
        scan_results = scan_results_dict[path]
        # The file the scan ran, not one of that name in the daemon's own folder.
        source_code = get_file_source(scan_results_dict.resolve(path))
        output("Making query to Assessment Agent")
        # Awaited on the daemon's own loop: a blocking run could not start inside it.
        response = await assessment_agent.query_async(source_code, scan_results)
        report = response.output.model_dump()
        output("Response from agent received")
        sections = [{"title": title, "body": body} for title, body in report.items()]
        publish_json({"type": "assessment_result",
                      "result": {"state": "completed", "test_id": path, "result": sections},
                      "filename": path}, publisher_socket)
    except Exception as error:
        output(f"Assessment Exception on : {path}")
        message = failure_line(error)
        _log_failure("run_assessment_agent", error)
        publish_json({"type": "assessment_error", "result": _assessment_error(message),
                      "filename": path}, publisher_socket)
        output(f"Exception: {message}")


async def handle_run_llm_chat(action_json: dict, scan_results_dict: ScanStore,
                              publisher_socket: SendJsonProtocol) -> None:
    """One turn of the IDE's chat; without the agents extra, a chat reply that says it is needed."""
    if not agents_installed():
        publish_json({"id": str(uuid.uuid4()), "type": "llm_chat_response", "filename": action_json.get("filename"),
                      "message": AGENTS_EXTRA_MISSING}, publisher_socket)
        return
    from ovix_vantrel.engine.daemons.request_handlers.chat_handler import handle_run_llm_chat as run_chat_turn

    await run_chat_turn(action_json=action_json, scan_results_dict=scan_results_dict,
                        publisher_socket=publisher_socket)


# --------------------------------------------------------------------------- LLM configuration

class UnstorableKeyError(ValueError):
    """The request's API key cannot be kept in the `.env` file."""


class RefusedSettingsError(ValueError):
    """The settings change cannot be made as asked; nothing was written."""


def _requested_key(request: LlmConfigRequest) -> tuple[str, str] | None:
    """(key variable, key) the request stores; None when it names neither a provider nor a key, which
    changes the switch alone. A request that names one but not a usable other is refused."""
    api_key, provider = request.api_key, request.provider
    if provider in (None, "") and api_key in (None, ""):
        return None
    if not isinstance(provider, str) or provider not in PROVIDER_KEY_BY_NAME:
        known = ", ".join(f'"{name}"' for name in PROVIDER_KEY_BY_NAME)
        raise RefusedSettingsError(f"Unknown LLM provider {provider!r}: the provider is one of {known}")
    if not isinstance(api_key, str) or not api_key.strip():
        raise RefusedSettingsError(f"The API key for {provider} is empty: give the key the provider issued")
    if (reason := unstorable_key_reason(api_key)) is not None:
        raise UnstorableKeyError(reason)
    return PROVIDER_KEY_BY_NAME[provider], api_key


def _current_entries(env_path: Path) -> dict:
    try:
        return dotenv_entries(env_path)
    except (OSError, UnicodeError) as error:
        raise RefusedSettingsError(f"The settings file {env_path} cannot be read ({error}): "
                                   "the settings were left as they were") from error


def handle_update_llm_config(action_json: dict) -> None:
    # Everything is checked before anything is written, and the new file replaces the old one in one
    # step: a refused or failed change leaves the stored settings as they were.
    request = LlmConfigRequest.read(action_json)
    requested = _requested_key(request)
    env_path = get_or_create_dotenv()
    stored = _current_entries(env_path)
    draft = env_path.with_name(f".{env_path.name}.{os.getpid()}.new")
    try:
        fd = os.open(draft, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_NOFOLLOW", 0), 0o600)
        with os.fdopen(fd, "wb") as handle:
            handle.write(env_path.read_bytes())
        dotenv.set_key(draft, "OVIX_LLM_ENABLED", "1" if request.enabled else "0")
        if requested is not None:
            for variable in PROVIDER_KEY_VARIABLES:
                if variable in stored:
                    dotenv.unset_key(draft, variable)
            dotenv.set_key(draft, *requested)
        os.replace(draft, env_path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(draft)
        raise
    if requested is not None:
        # Only the key just stored counts, whatever the daemon was started with.
        for variable in PROVIDER_KEY_VARIABLES:
            os.environ.pop(variable, None)
        forget_started_with(PROVIDER_KEY_VARIABLES)
    output(f"LLM Key saved in: {env_path}")
    load_dotenv_file(env_path)
    reset_agent_providers()


# --------------------------------------------------------------------------- support information

def _anonymous_user_id() -> Any:
    get_anonymous_user_id = load_attribute("ovix_vantrel.engine.telemetry", "get_anonymous_user_id")
    return get_anonymous_user_id() if get_anonymous_user_id is not None else fallback_anonymous_user_id()


def _distribution_version(name: str) -> str | None:
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return None


def support_text() -> str:
    ovix_version = _distribution_version("ovix_vantrel") or "ovix_vantrel not found"
    text = (f"Platform: {platform.uname()}"
            f"\nPython Executable: {sys.executable}"
            f"\nPython Version: {sys.version}"
            f"\nCurrent Env: {sys.prefix}"
            f"\nIn VEnv?: {sys.prefix != sys.base_prefix}"
            f"\nOvix Version: {ovix_version}"
            f"\nUser ID: {_anonymous_user_id()}"
            "\n")
    jupyter_version = _distribution_version("jupyterlab")
    if jupyter_version is not None:
        text += f"Jupyter Version: {jupyter_version}"
    return text


def handle_support_info(publisher_socket: SendJsonProtocol) -> None:
    publish_json({"type": "getSupportInfo", "supportText": support_text()}, publisher_socket)
