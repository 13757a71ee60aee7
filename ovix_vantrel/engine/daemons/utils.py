"""The daemon's shared services: reply channel, per-process context, source files and
workspaces, recommendation records, dashboard reports and the user's `.env` file."""

from __future__ import annotations

import contextlib
import errno
import functools
import importlib
import io
import json
import linecache
import logging
import math
import os
import re
import stat
import sys
import tokenize
import traceback
import uuid
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Iterable, Iterator, Mapping, Protocol, TextIO, runtime_checkable

import dotenv
from platformdirs import user_data_dir

from ovix_vantrel.agent import settings as agent_settings
from ovix_vantrel.agent.implementations.services import service_key
from ovix_vantrel.agent.keys import mask_secret
from ovix_vantrel.engine.daemons.offline_telemetry import OfflineTelemetry, module_available
from ovix_vantrel.engine.daemons.own_keys import holds_a_key
from ovix_vantrel.engine.daemons.process_environment import set_environment
from ovix_vantrel.engine.daemons.scan_store import ScanStore
from ovix_vantrel.engine.utils.source_files import of_file, other_source_file

if TYPE_CHECKING:  # pragma: no cover
    from pydantic import ValidationError

    from ovix_vantrel.engine.implementations.test_recommenders import RecommenderRepository

logger = logging.getLogger(__name__)

APP_NAME = "ovix_vantrel"
# Only some platforms put the author into the data path; Linux does not.
APP_AUTHOR = "ovix"

RECOMMENDERS_PACKAGE = "ovix_vantrel.engine.implementations.test_recommenders"
# The agents run on pydantic-ai, which only the package's `agents` extra installs: the engine itself
# starts without it, and each agent action answers that the extra is needed.
AGENTS_RUNTIME = "pydantic_ai"
AGENTS_EXTRA_MISSING = ("The LLM agents are not installed: they need the package's agents extra "
                        "(from the clone: python -m pip install -c constraints.txt '.[agents]')")
CODE_FIX_PROVIDER = ("ovix_vantrel.agent.implementations.pydantic_agent",
                     "PydanticCodeFixAgentProvider")
# Every provider that caches an agent built from the environment; a configuration change
# must drop all of them, not just the code-fix one.
AGENT_PROVIDERS = (
    CODE_FIX_PROVIDER,
    ("ovix_vantrel.agent.implementations.code_reconciliation_agents",
     "PydanticCodeReconciliationAgentProvider"),
    ("ovix_vantrel.agent.providers", "CodeAssessmentProvider"),
    ("ovix_vantrel.agent.implementations.pydantic_documentation_agents",
     "PydanticDocumentationAgentProvider"),
    ("ovix_vantrel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm", "LLMProvider"),
)


# --------------------------------------------------------------------------- reply channel

@runtime_checkable
class SendJsonProtocol(Protocol):
    def send_json(self, obj: Any, flags: int = 0, **kwargs: Any) -> None: ...


@runtime_checkable
class ReceiveJsonProtocol(Protocol):
    def recv_json(self, flags: int = 0, **kwargs: Any) -> Any: ...


def _finite(value: Any) -> Any:
    """`value` with every NaN and infinity (which strict JSON has no token for) replaced by null."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {key: _finite(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(item) for item in value]
    return value


def publish_json(adict: dict, publisher: SendJsonProtocol) -> None:
    # Replies are strict JSON: the extension's parser refuses the NaN and Infinity tokens that
    # Python's encoder writes by default, for a metric that could not be computed or a request's echo.
    try:
        json.dumps(adict, allow_nan=False)
    except ValueError:
        adict = _finite(adict)
    publisher.send_json(adict)


def publish_pong_message(publisher: SendJsonProtocol) -> None:
    publish_json({"type": "pong", "result": None}, publisher)


# The daemon's own standard output, apart from the `sys.stdout` the scripts it runs may close or
# replace; None until the daemon takes it (a host that imports the engine keeps its `sys.stdout`).
_own_stdout: TextIO | None = None


def _stream_copy(stream: TextIO | None) -> TextIO | None:
    """A line-buffered text stream on a duplicate of `stream`'s descriptor; None for a stream
    without one (a process started with its standard streams closed)."""
    try:
        copy = open(os.dup(stream.fileno()), "w", buffering=1, encoding=stream.encoding,
                    errors=stream.errors or "strict")
    except (AttributeError, OSError, ValueError):
        return None
    if getattr(stream, "write_through", False):
        copy.reconfigure(write_through=True)
    return copy


def use_own_output_streams() -> TextIO | None:
    """Makes the daemon write its lines through its own copies of standard output and error, which no
    scanned script can close or replace (a script runs in the daemon's process); returns the copy of
    standard error, for the daemon's log (None when there is none to copy)."""
    global _own_stdout
    _own_stdout = _stream_copy(sys.stdout)
    return _stream_copy(sys.stderr)


def move_own_output(move: Callable[[TextIO], TextIO]) -> None:
    """Puts the daemon's own standard output where `move` takes it (a worker keeps its descriptors
    out of a script's reach); nothing while the daemon has taken none."""
    global _own_stdout
    if _own_stdout is not None:
        _own_stdout = move(_own_stdout)


def _flush_script_output() -> None:
    # What a script printed goes out before the daemon's next line, as it would through one stream.
    try:
        sys.stdout.flush()
    except Exception:  # closed, replaced by None or by an object of the script's own making
        pass


def output(text: str) -> None:
    # One write per line so that lines of one diagnostic never interleave. Text from a request
    # (a path with a lone surrogate) may not be encodable: it is printed escaped, never dropped.
    stream = _own_stdout
    if stream is None:
        stream = sys.stdout
    else:
        _flush_script_output()
    line = text + "\n"
    encoding = getattr(stream, "encoding", None) or "utf-8"
    try:
        line.encode(encoding)
    except (UnicodeEncodeError, LookupError):
        line = line.encode(encoding, "backslashreplace").decode(encoding)
    stream.write(line)


def json_type_name(value: Any) -> str:
    """The JSON type a decoded request value was written as."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "text"
    return "array" if isinstance(value, list) else "object"


def wrong_type_text(field: str, expected: str, value: Any) -> str:
    """The refusal of a request whose `field` holds `value` where `expected` belongs."""
    return f"{field} must be {expected}, not a JSON {json_type_name(value)}"


def get_value_from_json(payload: dict, section: str, key: str) -> Any:
    if section not in payload:
        return None
    section_value = payload[section]
    if not isinstance(section_value, dict):
        return None
    return section_value.get(key)


def load_attribute(module_name: str, attribute: str) -> Any | None:
    """The named attribute of a module of this build, or None when the module is absent."""
    if not module_available(module_name):
        return None
    return getattr(importlib.import_module(module_name), attribute)


def publish_logs(query_args: Any, publisher: SendJsonProtocol) -> None:
    if query_args is None:
        query_args = {}
    if not isinstance(query_args, dict):
        raise TypeError("query_args must be a JSON object mapping test-log fields to values, "
                        f"got {type(query_args).__name__}")
    from ovix_vantrel.engine.implementations.db import SQLiteStorageTestLogs

    logs = SQLiteStorageTestLogs().get(**query_args)
    publish_json({"type": "test_logs", "result": [log.to_json() for log in logs]}, publisher)


# --------------------------------------------------------------------------- tests

class _TestLogs:
    # Where a process that runs the user's code has its test log stored; None: in this process.
    send: Callable[[list[dict]], None] | None = None


def log_tests_through(send: Callable[[list[dict]], None] | None) -> None:
    """From now on the tests run here are logged by `send`, given their log rows (a worker, which never
    reaches the daemon's database); None: stored here."""
    _TestLogs.send = send


def _test_log_storage() -> Any:
    from ovix_vantrel.engine.implementations.db import SQLiteStorageTestLogs
    from ovix_vantrel.engine.implementations.db.storage_test_logs import RelayedStorageTestLogs

    return SQLiteStorageTestLogs() if _TestLogs.send is None else RelayedStorageTestLogs(_TestLogs.send)


def test_log_store(rows: Any) -> None:
    """Stores the test log rows a worker sent (see `log_tests_through`)."""
    from ovix_vantrel.engine.implementations.db.storage_test_logs import store_test_log_rows

    store_test_log_rows(rows)


def engine_database_fault_text(error: BaseException) -> str:
    """What a reply says of a failure of the engine database: the fault named, never a statement or its
    parameters."""
    from ovix_vantrel.engine.db.db import database_fault_text

    return database_fault_text(error)


def run_test(scan_results: Any, rca_recommender: Any, line_number: Any, test_config: dict,
             telemetry: Any) -> dict[str, object]:
    """Run one recommended test on a scan result; the test's result record without "test_id"."""
    from ovix_vantrel.engine.implementations.runners import OvixV1ContextAwareRunner

    test = checked_test(test_config)
    refuse_unknown_bindings(test.parameters, scan_results)
    storage = _test_log_storage()
    runner = OvixV1ContextAwareRunner(code_scan_results=scan_results, rca_recommender=rca_recommender,
                                      telemetry=telemetry)
    result = runner.run(test_config=test, line_no=line_number, logs_storage=storage)
    record = json.loads(result.to_json())
    metadata = test_config.get("metadata") if isinstance(test_config.get("metadata"), dict) else {}
    bound = metadata.get("parameters", {})
    record["test_params"] = named_bindings(record["test_params"], scan_results, bound)
    # The columns the recommendation chose not to compare, with why: a reply of no drift must not
    # read as if they had been compared.
    left_out = [entry for entry in metadata.get("left_out") or []
                if isinstance(entry, dict) and isinstance(entry.get("reason"), str)
                and entry.get("feature") not in (test.parameters.get("features") or [])]
    if left_out:
        record["left_out_features"] = left_out
    return record


def checked_test(test_config: Any) -> Any:
    """The test a request's "test_config" describes; refused, naming the field, when the request
    gives a setting of the test a value of another type than the test's own (a text threshold)."""
    from pydantic import ValidationError

    from ovix_vantrel.engine.entities.test_config import EntityTest

    if not isinstance(test_config, dict):
        raise ValueError(wrong_type_text("test_config", "an object", test_config))
    test_config["version"] = "2.0.0"
    try:
        test = EntityTest.model_validate(test_config)
    except ValidationError as error:
        raise ValueError(_not_a_test_text(test_config, error)) from None
    template = _template_parameters().get(test.alias, {})
    for name, default in template.items():
        if name not in test.parameters or default is None:
            continue
        expected = _value_kind(default)
        if _value_kind(test.parameters[name]) != expected:
            raise ValueError(wrong_type_text(f"test_config.parameters.{name}", expected, test.parameters[name]))
    return test


def _not_a_test_text(test_config: dict, error: ValidationError) -> str:
    """Why a request's "test_config" is no test: the fields it lacks (with the one a misspelt key of it
    most likely meant), the fields whose values a test cannot take, and where a test's fields come from."""
    from ovix_vantrel.core._nearest_names import nearest_name
    from ovix_vantrel.engine.entities.test_config import EntityTest

    failures = error.errors()
    missing = [str(failure["loc"][0]) for failure in failures if failure["type"] == "missing" and failure["loc"]]
    reasons = [f"it has no {', '.join(repr(name) for name in missing)}"] if missing else []
    for key in test_config:
        meant = nearest_name(str(key), missing) if key not in EntityTest.model_fields else None
        if meant is not None:
            reasons.append(f"{key!r} is no field of a test (did you mean {meant!r}?)")
    reasons += [f"test_config.{'.'.join(map(str, failure['loc']))}: {failure['msg']}"
                for failure in failures if failure["type"] != "missing"]
    return (f'The request\'s "test_config" is not a recommended test: {"; ".join(reasons)}. Send the "content" '
            'of a record of the "recommendations" reply as it came')


def _value_kind(value: Any) -> str:
    """The kind of value a test setting takes, as a request must write it."""
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a finite number" if math.isfinite(value) else "a number that is not finite"
    return {"text": "text", "array": "an array", "object": "an object"}.get(json_type_name(value), "null")


@functools.lru_cache(maxsize=1)
def _template_parameters() -> dict[str, dict]:
    """The settings of each test of the pool, by alias, as its template gives them."""
    from ovix_vantrel.engine.test_pool import ConfigTestPool

    parameters: dict[str, dict] = {}
    for template in ConfigTestPool().list_all_configs:
        parameters.setdefault(template.alias, template.parameters)
    return parameters


def refuse_unknown_bindings(parameters: dict, scan_results: Any) -> None:
    """Refuses a test whose parameters bind an object id the scan holds no state of: ids come from
    the recommendations of this file's scan, and a test on an object left to chance (a stale or
    made-up id) would run on other data than the one it names."""
    from ovix_vantrel.engine.implementations.runners.ovix_test_runner import BINDING_KEYS

    for key in BINDING_KEYS:
        object_id = parameters.get(key)
        if object_id is None:
            continue
        known = isinstance(object_id, int) and not isinstance(object_id, bool) and (
            scan_results.get_model_state_by_object_id(object_id) if key == "model"
            else scan_results.get_dataframe_state_by_object_id(object_id)) is not None
        if not known:
            raise ValueError(f'The test\'s "{key}" names the object {object_id!r}, which the scan of this file '
                             "never recorded: run one of the tests recommended by the latest scan")


def named_bindings(parameters: dict, scan_results: Any, bound: Any = None) -> dict:
    """The test's parameters with each bound object shown by its variable name rather than by the
    object id the binding carries; an id the scan holds no state of stays as it is.

    One object may be held by several states (`y = df["y"]` is the frame's own cached column), so
    the state the recommendation named in `bound` (its metadata, by state id) is the one shown. One
    object may also be held by several variables: data a model got is shown as the script wrote it
    where it gave it to the model, and the model as the script called it there."""
    from ovix_vantrel.engine.entities.scanner import ModelState
    from ovix_vantrel.engine.implementations.runners.ovix_test_runner import BINDING_KEYS

    named = dict(parameters)
    chosen = {}
    for key in BINDING_KEYS:
        object_id = named.get(key)
        if not isinstance(object_id, int) or isinstance(object_id, bool):
            continue
        states = scan_results.get_states_by_object_id(object_id)
        if states:
            recommended = bound.get(key) if isinstance(bound, dict) else None
            state_id = recommended.get("state_id") if isinstance(recommended, dict) else None
            chosen[key] = next((state for state in states if str(state.state_id) == state_id), states[0])
    model = chosen.get("model")
    written: dict[str, str | None] = {}
    if isinstance(model, ModelState):
        written = {key: model.written_name_of(state) for key, state in chosen.items() if key != "model"}
        evaluated = chosen.get("comparison_dataset", chosen.get("dataset"))
        written["model"] = model.written_name_with(evaluated)
    for key, state in chosen.items():
        named[key] = written.get(key) or _shown_name(state) or named[key]
    return named


def _shown_name(state: Any) -> str:
    """The state's name as the script wrote it; empty for a state no variable holds."""
    return state.state_name or ", ".join(sorted(state.names))


# The member of an RCA step's context that each bound parameter names.
_CONTEXT_MEMBERS = {"dataset": "dataset", "dataset_label": "dataset_labels", "comparison_dataset":
                    "comparison_dataset", "comparison_dataset_label": "comparison_dataset_labels", "model": "model"}


def _rca_step_record(context: Any, result: Any) -> dict:
    """One RCA step's result record, its bound objects shown by their names rather than by the
    object ids the step ran on."""
    record = json.loads(result.to_json())
    parameters = record.get("test_params")
    if isinstance(parameters, dict):
        for key, member in _CONTEXT_MEMBERS.items():
            bound = getattr(context, member, None)
            if bound is not None and parameters.get(key) == bound.object_id:
                parameters[key] = _shown_name(bound.state) or parameters[key]
    return record


NO_ROOT_CAUSE_TO_FIND = ("The test found no issues, so there is no root cause to find and nothing to fix: "
                         "analyse and fix a test that failed")


def run_rca(scan_results: Any, test_config: dict, rca_config: dict) -> Any:
    """Run the root-cause analysis of one failed test on its file's scan result."""
    from ovix_vantrel.engine.entities.rca_config import OvixTestContext, RCAConfig
    from ovix_vantrel.engine.implementations.rca import OvixLineageRCARunner

    from pydantic import ValidationError

    from ovix_vantrel.validation import validation_failure_text

    test = checked_test(test_config)
    if rca_config is None:
        # What the test result of a test that found nothing carries: there is no failure to trace.
        raise ValueError(NO_ROOT_CAUSE_TO_FIND)
    try:
        config = RCAConfig.model_validate(rca_config)
    except ValidationError as error:
        raise ValueError(f'The request\'s "rca_config" is not a root-cause configuration: '
                         f"{validation_failure_text(error)}") from None
    refuse_unknown_bindings(test.parameters, scan_results)
    context = OvixTestContext.from_test(test_config=test, scan_results=scan_results)
    return OvixLineageRCARunner.run(rca_config=config, test_context=context, code_scanner_result=scan_results,
                                    explained_test=test)


def rca_step_key(key: tuple, labels: dict | None = None) -> str:
    """The per-step key text: node label, context and, since a node may run several tests, the test.
    With the scan's lineage `labels`, each dataset is named as the lineage draws it, so the values of a
    name bound again are steps of their own."""
    node, context, *test = key
    described = str(context) if labels is None else \
        context.describe(lambda dataset: labels.get(dataset.state) or dataset.name)
    return " - ".join([str(node), described, *map(str, test)])


def format_rca_results(rca_results: Any, labels: dict | None = None,
                       source_path: str | None = None) -> tuple[dict[str, object], str]:
    from ovix_vantrel.engine.entities.results.rca_result import lines_named_from

    steps: dict[str, object] = {}
    for key, result in rca_results.results.items():
        text = rca_step_key(key, labels)
        # Two contexts drawn alike (the same data reached along two routes) still keep a step each.
        unique, repeat = text, 1
        while unique in steps:
            repeat += 1
            unique = f"{text} ({repeat})"
        steps[unique] = _rca_step_record(key[1], result)
    with lines_named_from(source_path, _cell_line_place(source_path)):
        return {"result": steps}, rca_results.interpret()


def _cell_line_place(source_path: str | None) -> Any:
    """For a notebook, what names a line of its joined code by its cell, as the recommendations place it
    ("line 3 of cell 5"); None for a script, or a notebook that cannot be read again."""
    if source_path is None or not is_notebook(source_path):
        return None
    try:
        starts = notebook_cell_starts(source_path)
    except (OSError, ValueError):
        return None

    def place(line: Any) -> str | None:
        found = cell_position(starts, line)
        return f"line {found['cell_line_number']} of cell {found['cell_index']}" if found else None

    return place


def batch_run_parts(scan_results: Any, test_recommender_repository: Any, test_runner: Any, rca_repo: Any,
                    telemetry: Any) -> tuple[Any, Any]:
    """The recommender repository and runner of a whole-scan run, defaults filled in."""
    from ovix_vantrel.engine.implementations.runners import OvixV1ContextAwareRunner

    if test_recommender_repository is None:
        test_recommender_repository = default_test_recommender_repo_factory()
    if rca_repo is None and rca_available():
        rca_repo = default_rca_recommender_repo_factory()
    if test_runner is None:
        test_runner = OvixV1ContextAwareRunner(code_scan_results=scan_results, rca_recommender=rca_repo,
                                               telemetry=telemetry)
    return test_recommender_repository, test_runner


def run_tests(scan_results: Any, test_recommender_repository: Any = None, test_runner: Any = None,
              rca_repo: Any = None, max_tests: int = 15, telemetry: Any = None) -> list:
    """Every recommended test of every candidate state, in run order; the first failure ends the call."""
    test_recommender_repository, runner = batch_run_parts(scan_results, test_recommender_repository, None,
                                                          rca_repo, telemetry)
    results = []
    for state in scan_results.candidate_test_states:
        for test in test_recommender_repository.recommend(state)[:max_tests]:
            results.append(runner.run(test))
    return results


# --------------------------------------------------------------------------- daemon context

ScannerFactory = Callable[[Any], Any]
RecommenderFactory = Callable[[], Any]
RCAFactory = Callable[[], Any]
PollingCallback = Callable[["DaemonContext"], Any]


def default_code_scanner_factory(telemetry: Any) -> Any:
    from ovix_vantrel.engine.implementations.scanner import DebuggerCodeScanner

    return DebuggerCodeScanner(telemetry=telemetry)


def default_test_recommender_repo_factory() -> RecommenderRepository:
    from ovix_vantrel.engine.implementations.test_recommenders import RecommenderRepository
    from ovix_vantrel.engine.test_pool import ConfigTestPool

    recommenders = get_all_recommenders()
    return RecommenderRepository(recommenders=recommenders, test_pool_config=ConfigTestPool())


RCA_PACKAGE = "ovix_vantrel.engine.implementations.rca"


def default_rca_recommender_repo_factory() -> Any:
    from ovix_vantrel.engine.implementations.rca import OvixRCARecommender

    return OvixRCARecommender()


def rca_available() -> bool:
    """Whether this build carries root-cause analysis; without it, results carry no RCA plan."""
    return module_available(RCA_PACKAGE)


class DaemonContext:
    """Per-process state of the daemon; components are built on first use and kept."""

    def __init__(self, publisher: SendJsonProtocol, telemetry: Any,
                 code_scanner_factory: ScannerFactory = default_code_scanner_factory,
                 test_recommender_factory: RecommenderFactory = default_test_recommender_repo_factory,
                 rca_recommender_factory: RCAFactory = default_rca_recommender_repo_factory,
                 scan_store: ScanStore | None = None) -> None:
        self.publisher = publisher
        self.telemetry = telemetry
        self._code_scanner = None
        self._scan_results = ScanStore() if scan_store is None else scan_store
        # The worker processes that run scans, where the platform has them (see scan_workers).
        self.scan_workers: Any = None
        self._test_results: dict[str, dict] = {}
        self._recommender_repository = None
        self._rca_recommender = None
        self._code_scanner_factory = code_scanner_factory
        self._test_recommender_factory = test_recommender_factory
        self._rca_factory = rca_recommender_factory
        self._callbacks: list[PollingCallback] = []
        self._watched: dict[int, tuple[int, Callable[[int], None]]] = {}

    @property
    def code_scanner(self) -> Any:
        if self._code_scanner is None:
            self._code_scanner = self._code_scanner_factory(self.telemetry)
        return self._code_scanner

    @property
    def scan_results(self) -> ScanStore:
        return self._scan_results

    @property
    def test_results(self) -> dict[str, dict]:
        return self._test_results

    @property
    def recommender_repository(self) -> Any:
        if self._recommender_repository is None:
            self._recommender_repository = self._test_recommender_factory()
        return self._recommender_repository

    @property
    def rca_recommender(self) -> Any:
        if self._rca_recommender is None:
            self._rca_recommender = self._rca_factory()
        return self._rca_recommender

    @property
    def llm_agent(self) -> Any:
        provider = load_attribute(*CODE_FIX_PROVIDER)
        return None if provider is None else provider.get_instance()

    def add_polling_callback(self, callback: PollingCallback) -> None:
        self._callbacks.append(callback)

    def remove_polling_callback(self, callback: PollingCallback) -> None:
        with contextlib.suppress(ValueError):
            self._callbacks.remove(callback)

    def watch(self, descriptor: int, events: int, on_ready: Callable[[int], None]) -> None:
        """Has the message loop poll `descriptor` for `events` (the poller's flags) beside the request
        socket, and call `on_ready` with the events that came; watching it again replaces both."""
        self._watched[descriptor] = (events, on_ready)

    def unwatch(self, descriptor: int) -> None:
        self._watched.pop(descriptor, None)

    @property
    def watched(self) -> dict[int, tuple[int, Callable[[int], None]]]:
        return dict(self._watched)

    def run_polling_callbacks(self) -> None:
        if not self._callbacks:
            return
        # A callback may remove itself; the round runs over the list as it was.
        for callback in list(self._callbacks):
            callback(self)


# --------------------------------------------------------------------------- source files

# A script or notebook is read whole into memory (a notebook is also parsed whole): anything
# bigger is refused before a byte is read.
MAX_SOURCE_BYTES = 100 * 1024 * 1024


class UnreadableSourceError(OSError):
    """The path names nothing a scan can read as source text."""

    def __init__(self, path: str, reason: str) -> None:
        super().__init__(f"Cannot read the file {path!r}: {reason}")
        self.path = path


def _open_regular_file(path: str) -> int | None:
    """A descriptor of the regular file at `path`, or None when nothing is there."""
    try:
        # Non-blocking: opening a FIFO with no writer would otherwise wait forever.
        descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as error:
        raise UnreadableSourceError(path, str(error)) from error
    status = os.fstat(descriptor)
    if not stat.S_ISREG(status.st_mode):
        os.close(descriptor)
        raise UnreadableSourceError(path, "not a regular file")
    if status.st_size > MAX_SOURCE_BYTES:
        os.close(descriptor)
        raise _too_large(path)
    return descriptor


def _too_large(path: str) -> UnreadableSourceError:
    return UnreadableSourceError(path, f"larger than the limit of {MAX_SOURCE_BYTES} bytes for a script or notebook")


def _read_source_bytes(path: str) -> bytes:
    """The bytes of a script or notebook. A relative path is taken from the current folder only
    (during a scan, the run folder): never looked for along the module search path, where a
    bare name would find a module of the standard library."""
    descriptor = _open_regular_file(path)
    if descriptor is None:
        raise UnreadableSourceError(path, "no such file")
    try:
        with open(descriptor, "rb") as handle:
            data = handle.read(MAX_SOURCE_BYTES + 1)
    except OSError as error:
        raise UnreadableSourceError(path, str(error)) from error
    if len(data) > MAX_SOURCE_BYTES:  # the file grew since it was opened
        raise _too_large(path)
    return data


def _script_source(path: str) -> str:
    data = _read_source_bytes(path)
    if b"\0" in data:
        raise UnreadableSourceError(path, "binary content")
    try:
        encoding, _ = tokenize.detect_encoding(io.BytesIO(data).readline)
        text = data.decode(encoding)
    except (SyntaxError, LookupError, UnicodeDecodeError) as error:
        raise UnreadableSourceError(path, f"not decodable as Python source ({error})") from error
    # Line ends as the interpreter reads source: each kind becomes a line feed, and the last
    # line gets one.
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    if text and not text.endswith("\n"):
        text += "\n"
    return text


def is_notebook(path: str | None) -> bool:
    return path is not None and path.lower().endswith(".ipynb")


# What a scan runs as Python besides notebooks. A file without a suffix is taken for a script too
# (an executable with a `#!` line); any other suffix names data or text, whose lines would run as code.
SCRIPT_SUFFIXES = frozenset({".py", ".pyw"})


def not_a_script_text(path: str) -> str | None:
    """Why the file at `path` is no script or notebook a scan can run, or None when it may be one."""
    suffix = os.path.splitext(path)[1].lower()
    if not suffix or suffix in SCRIPT_SUFFIXES or is_notebook(path):
        return None
    return f"Cannot scan the file {path!r}: it is neither a Python script (.py) nor a notebook (.ipynb)"


def get_file_source(path: str) -> str:
    if is_notebook(path):
        return _notebook_source(path)
    linecache.clearcache()
    return _script_source(path)


def _notebook_source(path: str) -> str:
    return _joined_code(_notebook_code_cells(path))


def _joined_code(cells: list[tuple[int, str]]) -> str:
    return "\n".join(without_shell_commands(text) for _, text in cells)


def without_shell_commands(code: str) -> str:
    """A notebook cell's code with each line it hands to the shell made a `pass` (see `_SHELL_COMMAND`)."""
    return _SHELL_COMMAND.sub(r"\1pass  # \2", code)


# A notebook line that a kernel hands to the shell (`!pip list`, indented too). It does not run under the
# scan: it becomes a `pass` that keeps the line count and any block it stands alone in.
_SHELL_COMMAND = re.compile(r"^([ \t]*)(!.*)$", re.MULTILINE)


def notebook_shell_commands(cells: list[tuple[int, str]]) -> list[dict[str, int]]:
    """Where a notebook's code cells (as `_notebook_code_cells` reads them) hold shell commands: each one's
    `cell_index` (among all the notebook's cells) and `cell_line_number` (from 1)."""
    found = []
    for position, text in cells:
        for match in _SHELL_COMMAND.finditer(text):
            found.append({"cell_index": position, "cell_line_number": text.count("\n", 0, match.start()) + 1})
    return found


def notebook_names() -> dict[str, Any]:
    """The names a notebook's code finds in every Jupyter kernel, as far as they work outside one:
    `display`, and `get_ipython`, which gives the running shell when there is one."""
    try:
        from IPython import get_ipython
        from IPython.display import display
    except ImportError:  # pragma: no cover - IPython is a dependency, but the daemon must not need it
        return {}
    return {"display": display, "get_ipython": get_ipython}


def notebook_cell_starts(path: str) -> list[tuple[int, int]]:
    """Each code cell of a notebook as (its index among all the notebook's cells, the line of the
    joined code on which it starts)."""
    return _cell_starts(_notebook_code_cells(path))


def _cell_starts(cells: list[tuple[int, str]]) -> list[tuple[int, int]]:
    starts = []
    line = 1
    for position, text in cells:
        starts.append((position, line))
        line += text.count("\n") + 1  # the cell's lines and the line break that joins the next
    return starts


def _in_its_cell(error: SyntaxError, path: str, cells: list[tuple[int, str]]) -> SyntaxError:
    """The syntax error of a notebook's joined code, told at the cell it lies in (counted from 1 among all
    the notebook's cells, as a reader counts them) and at the line of that cell; a line its message names
    ("after 'if' statement on line 3") is told in that cell too."""
    starts = _cell_starts(cells)
    start = cell_position(starts, error.lineno)
    if not start:
        return error

    def cell_line(match: re.Match) -> str:
        named = cell_position(starts, int(match[1]))
        if not named:
            return match[0]
        if named["cell_index"] == start["cell_index"]:
            return f"on line {named['cell_line_number']}"
        return f"on line {named['cell_line_number']} of cell {named['cell_index'] + 1}"

    shift = error.lineno - start["cell_line_number"]
    end_line = error.end_lineno - shift if isinstance(error.end_lineno, int) else None
    return type(error)(_LINE_NAMED.sub(cell_line, error.msg),
                       (f"{os.path.basename(path)}, cell {start['cell_index'] + 1}", start["cell_line_number"],
                        error.offset, error.text, end_line, error.end_offset))


# How the interpreter's syntax errors name another line of the code than their own.
_LINE_NAMED = re.compile(r"\bon line (\d+)\b")


def cell_position(cell_starts: list[tuple[int, int]], line_number: Any) -> dict[str, int]:
    """Where a line of a notebook's joined code lies: `cell_index` (the cell's index among all
    the notebook's cells) and `cell_line_number` (the line within that cell, from 1); empty for
    a line before the first cell or no line at all."""
    if not isinstance(line_number, int) or isinstance(line_number, bool):
        return {}
    found = {}
    for position, first_line in cell_starts:
        if first_line > line_number:
            break
        found = {"cell_index": position, "cell_line_number": line_number - first_line + 1}
    return found


def notebook_error_cell(scan_error: dict, path: str) -> dict[str, int]:
    """The cell of a notebook's joined code in which the scanned code stopped (see
    `cell_position`); empty for a script, or for an error raised outside the notebook's code."""
    from ovix_vantrel.engine.implementations.scanner.frame_utils import FrameConstants

    if not is_notebook(path) or scan_error.get("filename") != FrameConstants.SCRIPT_MARKER:
        return {}
    return cell_position(notebook_cell_starts(path), scan_error.get("line_number"))


def _notebook_code_cells(path: str) -> list[tuple[int, str]]:
    def not_a_notebook(reason: str) -> UnreadableSourceError:
        return UnreadableSourceError(path, f"not a notebook: {reason}")

    try:
        notebook = json.loads(_read_source_bytes(path))
    except RecursionError as error:
        raise not_a_notebook("its JSON is nested too deeply") from error
    except ValueError as error:  # not JSON, or not UTF-8
        raise not_a_notebook(f"not valid JSON ({error})") from error
    cells = notebook.get("cells") if isinstance(notebook, dict) else None
    if not isinstance(cells, list):
        raise not_a_notebook('no list of cells under "cells"')
    cell_texts = []
    for position, cell in enumerate(cells):
        if not isinstance(cell, dict):
            raise not_a_notebook(f"cell {position} is not an object")
        if cell.get("cell_type") != "code":
            continue
        source = cell.get("source")
        # The notebook format allows a cell's source as one text or as a list of lines.
        if isinstance(source, str):
            source = [source]
        if not isinstance(source, list) or not all(isinstance(piece, str) for piece in source):
            raise not_a_notebook(f"the source of cell {position} is neither text nor a list of text pieces")
        cell_texts.append((position, "".join(source)))
    return cell_texts


def scan_file(code_scanner: Any, path: str) -> Any:
    run_globals = {"__file__": path}
    if not is_notebook(path):
        return code_scanner.scan_code(get_file_source(path), scan_globals=run_globals)
    cells = _notebook_code_cells(path)  # read once for the code and for the note on its shell commands
    for place in notebook_shell_commands(cells):
        output(f"Skipped the shell command on line {place['cell_line_number']} of cell {place['cell_index']} of "
               f"{path}: shell commands do not run under the scan")
    run_globals.update(notebook_names())
    try:
        return code_scanner.scan_code(_joined_code(cells), scan_globals=run_globals)
    except SyntaxError as error:
        raise _in_its_cell(error, path, cells) from None


def _workspace_holds_file(workspace_folder: str, filename: str) -> bool:
    """Whether the file lies in the workspace; a relative file name is taken inside the
    workspace, the one place the request's names are resolved against."""
    workspace = Path(workspace_folder).resolve()
    if not workspace.is_dir():
        return False
    return (workspace / filename).resolve().is_relative_to(workspace)


def _runs_in_workspace(workspace_folder: str, filename: str) -> bool:
    # A relative file name is read from the workspace whether or not it leads out of it.
    if not os.path.isabs(filename):
        return os.path.isdir(workspace_folder)
    return _workspace_holds_file(workspace_folder, filename)


@contextlib.contextmanager
def chdir_project_workspace(filename: str | None,
                            workspace_folder: str | os.PathLike | None = None) -> Iterator[None]:
    previous_folder = os.path.abspath(os.getcwd())
    run_folder = None
    if workspace_folder and filename and _runs_in_workspace(os.fspath(workspace_folder), filename):
        run_folder = os.fspath(workspace_folder)
    if run_folder is None and filename:
        parent = os.path.dirname(filename) or "."
        if os.path.isdir(parent):
            run_folder = parent
    if run_folder is None:
        run_folder = previous_folder
    # The script's own folder leads the module search path, as when Python runs the script, so
    # that it imports the modules beside it whichever folder it runs in.
    script_folder = os.path.dirname(os.path.abspath(os.path.join(run_folder, filename or "")))
    os.chdir(run_folder)
    saved_path = list(sys.path)
    sys.path.insert(0, script_folder)
    sys.path.append(run_folder)
    try:
        yield
    finally:
        os.chdir(previous_folder)
        # The scanned script may have changed the search path in any way: put back the list
        # as it was, in place, so that holders of sys.path see it too.
        sys.path[:] = saved_path


def _module_file(module: Any) -> str | None:
    try:
        filename = getattr(module, "__file__", None)
    except Exception:  # a module object of the script's own making may refuse attribute reads
        return None
    return filename if isinstance(filename, str) else None


def project_folders(filename: str, workspace_folder: str | os.PathLike | None) -> list[str]:
    """The script's own folder and, when it holds the script, the workspace folder."""
    folders = [os.path.dirname(os.path.abspath(os.path.join(workspace_folder or "", filename)))]
    if workspace_folder and _workspace_holds_file(os.fspath(workspace_folder), filename):
        folders.append(os.fspath(workspace_folder))
    return folders


def _installation_paths() -> set[str]:
    import site
    import sysconfig

    paths = {sys.prefix, sys.base_prefix, sys.exec_prefix, *site.getsitepackages()}
    paths.update(sysconfig.get_path(name) for name in sysconfig.get_path_names())
    # This package itself, also when installed in editable mode from inside a project.
    import ovix_vantrel

    paths.add(os.path.dirname(os.path.abspath(ovix_vantrel.__file__)))
    return {path for path in paths if path}


def forget_project_modules(folders: Iterable[str | os.PathLike | None]) -> list[str]:
    """Drop from the module cache every module loaded from one of `folders`, so that the next
    scan imports the project's helpers as they are on disk now. Library modules that happen to
    live below those folders (a virtual environment inside the project) stay loaded."""
    roots = []
    for folder in folders:
        if folder is None or os.fspath(folder) == "":
            continue
        root = os.path.abspath(os.fspath(folder))
        if os.path.isdir(root):
            roots.append(os.path.join(root, ""))
    libraries = tuple(os.path.join(os.path.abspath(path), "") for path in _installation_paths())
    forgotten = []
    for name, module in list(sys.modules.items()):
        filename = _module_file(module)
        if filename is None:
            continue
        filename = os.path.abspath(filename)
        # Only modules of Python source: an extension module cannot be loaded twice.
        if not filename.endswith((".py", ".pyc")):
            continue
        if not filename.startswith(tuple(roots)) or filename.startswith(libraries):
            continue
        del sys.modules[name]
        forgotten.append(name)
    if forgotten:
        importlib.invalidate_caches()
    return forgotten


@contextlib.contextmanager
def working_directory(path: str | os.PathLike) -> Iterator[None]:
    previous_folder = os.getcwd()
    path_text = str(path)
    os.chdir(path)
    sys.path.insert(0, path_text)
    try:
        yield
    finally:
        os.chdir(previous_folder)
        if sys.path and sys.path[0] == path_text:
            sys.path.pop(0)


# --------------------------------------------------------------------------- recommendations

def get_all_recommenders() -> list[type]:
    package = importlib.import_module(RECOMMENDERS_PACKAGE)
    return [getattr(package, name) for name in package.__all__ if name != "RecommenderRepository"]


def generate_recommendations(recommender_repository: Any, scan_results: Any,
                             source_path: str | None = None) -> list[dict[str, object]]:
    records = []
    cell_starts = notebook_cell_starts(source_path) if is_notebook(source_path) else []
    for state in scan_results.candidate_test_states:
        other_file = other_source_file(getattr(state, "source_file", None), source_path)
        for test in recommender_repository.recommend(state):
            records.append({
                "ovix_api": f"ovix.{test.alias}",
                "description": test.description,
                "code_line": f"Line {state.line_no}{of_file(other_file, source_path)}: "
                             f"{_statement_text(state, other_file or source_path)}",
                "line_no": state.line_no,
                "test_id": f"{test.alias}__{uuid.uuid4()}",
                "content": test.to_dict(),
                "rank": test.get_test_rank(scan_results),
                # The line is one of that file, not of the scanned one.
                **({"path": other_file} if other_file is not None else cell_position(cell_starts, state.line_no)),
            })
    # sorted() is stable: equal ranks keep state, then recommender, order.
    return sorted(records, key=lambda record: record["rank"])


def untested_models(scan_results: Any) -> list[dict[str, object]]:
    """The models the script asked for predictions that no recommended test can measure, each with
    why: the script gave them data of a kind the scan cannot read (xgboost's `DMatrix`) and no data
    it can."""
    found = []
    for model in scan_results.get_models():
        if not model.unread_inputs or model.validation_labels or not model.names:
            continue
        kinds = ", ".join(sorted(model.unread_inputs))
        found.append({"model": model.state_name or sorted(model.names)[0], "line_no": model.line_no,
                      "reason": f"The engine cannot test the model {model.state_name or sorted(model.names)[0]} "
                                f"({type(model.value).__name__}): the script asked it for predictions on data of a "
                                f"kind the engine cannot read ({kinds}). Predict on a frame or an array to test it."})
    return found


def scan_error_file(reported: Any, file_path: str) -> str:
    """The file a scan error is shown in: a module of the project that the script imported, where
    the error happened, keeps its own path (its line is one of that file); the script itself runs
    under a marker name and is named by the request's file text."""
    if isinstance(reported, str) and os.path.isfile(reported):
        return other_source_file(reported, file_path) or file_path
    return file_path


def _statement_text(state: Any, source_path: str | None) -> str:
    """The source of the state's statement; a state made by a model hook has no statement node,
    and takes the text of its line in the file that made it instead."""
    if state.node is not None:
        text = state.node.as_string()
        if getattr(state.node, "is_function", False):
            # A parameter is made where the function starts: its signature, not its whole body.
            return next((line.strip() for line in text.splitlines()
                         if line.lstrip().startswith(("def ", "async def "))), text.strip())
        return text
    if source_path is None or is_notebook(source_path):
        return ""
    return linecache.getline(source_path, state.line_no).strip()


# --------------------------------------------------------------------------- dashboard reports

def send_stored_telemetry_to_dashboard(telemetry: Any) -> None:
    try:
        events = telemetry.select_all()
        if not events:
            return
        from ovix_vantrel.engine.client import send_user_telemetry_to_dashboard

        session_key = telemetry.get_session_key()
        # Cached events keep no token at rest; they go out with the token of this run.
        batch = [{**event.to_json(), "accessToken": telemetry.ovix_token} for event in events]
        response = send_user_telemetry_to_dashboard(metrics=batch, session_key=session_key)
        # Only what was sent: events another run cached meanwhile wait for their turn.
        telemetry.delete_events(events)
        logger.info("Stored telemetry sent: %s", response)
    except Exception as error:  # the dashboard being away must never stop start-up
        logger.info("Stored telemetry not sent: %s", error)


def log_error_to_dashboard(telemetry: Any, error_msg: str, event_type: str, label: Any) -> None:
    if telemetry is None or isinstance(telemetry, OfflineTelemetry):
        return
    from ovix_vantrel.engine.client.http_client import send_error_to_dashboard

    report = {
        "userId": str(telemetry.user_id),
        "sessionId": str(telemetry.session_id),
        "errorMessage": error_msg,
        "eventType": event_type,
        "label": label,
    }
    session_key = telemetry._session_key or telemetry.get_session_key()
    send_error_to_dashboard(error_data=report, session_key=session_key)


def error_report_text(error: BaseException) -> str:
    return f"{type(error).__name__}: {error}"


def formatted_traceback(error: BaseException) -> list[str]:
    return traceback.format_exception(type(error), error, error.__traceback__)


# --------------------------------------------------------------------------- LLM configuration

PROVIDER_KEY_VARIABLES = ("OPENAI_API_KEY", "GOOGLE_API_KEY", "ANTHROPIC_API_KEY", "AGENT_API_KEY")
PROVIDER_KEY_BY_NAME = {
    "openai": "OPENAI_API_KEY",
    "google": "GOOGLE_API_KEY",
    "anthropic": "ANTHROPIC_API_KEY",
}
_OWNER_ONLY = 0o600


class DotenvFileError(OSError):
    """The `.env` file's path holds something the daemon must not read or change: a link, a folder, a
    FIFO or a device."""

    def __init__(self, path: Path, kind: str) -> None:
        super().__init__(f"the .env file {path} is {kind}, not a regular file: replace it with a regular file "
                         "(the daemon keeps its settings and provider keys there)")


class DotenvAccessError(DotenvFileError):
    """The `.env` file, or the data folder that holds it, is there, but the daemon may not read or change
    it (its mode or its owner)."""

    def __init__(self, path: Path, error: OSError) -> None:
        if path.name == ".env":
            what, mode, kept = "the .env file", "readable and writable", "so it is not replaced"
        else:
            what, mode, kept = "the data folder", "readable, writable and searchable", "with its .env file"
        OSError.__init__(self, f"{what} {path} cannot be read or changed ({error.strerror or error}): make it "
                         f"{mode} by its owner (chmod {'600' if path.name == '.env' else '700'} {path}); it keeps "
                         f"the daemon's settings and provider keys, {kept}")


class DataFolderError(DotenvFileError):
    """The per-user data folder, which holds the `.env` file, is not there and cannot be made (no home
    folder of the user's, or one the user may not write in)."""

    def __init__(self, data_dir: Path, error: OSError) -> None:
        blocked = f" at {error.filename}" if error.filename and str(error.filename) != str(data_dir) else ""
        OSError.__init__(self, f"the data folder {data_dir} cannot be made ({error.strerror or error}{blocked}): the "
                         f"daemon keeps its settings, provider keys and databases there; {_data_folder_settings()}")


def _data_folder_settings() -> str:
    """Which settings choose the per-user data folder on this system, as platformdirs reads them."""
    if sys.platform == "win32":
        return r"set LOCALAPPDATA to a folder you can write in (the daemon uses %LOCALAPPDATA%\ovix\ovix_vantrel)"
    if sys.platform == "darwin":
        return ("set HOME to a folder you can write in (the daemon uses "
                "$HOME/Library/Application Support/ovix_vantrel)")
    return ("set XDG_DATA_HOME to a folder you can write in (the daemon uses $XDG_DATA_HOME/ovix_vantrel), or HOME "
            "to a home folder of yours (it then uses $HOME/.local/share/ovix_vantrel)")


def _file_kind(mode: int) -> str:
    kinds = ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"),
             (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))
    return next((kind for is_kind, kind in kinds if is_kind(mode)), "not a regular file")


def _open_dotenv(env_path: Path) -> int:
    """A descriptor of the `.env` file for reading, opened without following a link or waiting on a FIFO;
    DotenvFileError for anything but a regular file."""
    mode = os.lstat(env_path).st_mode
    if not stat.S_ISREG(mode):
        raise DotenvFileError(env_path, _file_kind(mode))
    flags = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(env_path, flags)
    except OSError as error:
        if error.errno == errno.ELOOP:  # replaced by a link since the check
            raise DotenvFileError(env_path, "a symbolic link") from None
        raise
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        raise DotenvFileError(env_path, _file_kind(mode))
    return fd


def _keep_owner_only(env_path: Path) -> None:
    fd = _open_dotenv(env_path)
    try:
        # Through the descriptor: the mode of whatever a link points at is never touched.
        if os.fstat(fd).st_mode & 0o077:
            if hasattr(os, "fchmod"):
                os.fchmod(fd, _OWNER_ONLY)
            else:  # pragma: no cover - Windows keeps no POSIX modes
                os.chmod(env_path, _OWNER_ONLY)
    finally:
        os.close(fd)


def data_folder() -> Path:
    """The per-user data folder: the daemon's `.env`, its databases and its login data."""
    return Path(user_data_dir(appname=APP_NAME, appauthor=APP_AUTHOR))


def get_or_create_dotenv() -> Path:
    data_dir = data_folder()
    env_path = data_dir / ".env"
    try:
        data_dir.mkdir(parents=True, exist_ok=True)
        try:
            # The file holds provider keys: nobody but the owner may read it.
            fd = os.open(env_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, _OWNER_ONLY)
        except FileExistsError:
            _keep_owner_only(env_path)
        else:
            os.close(fd)
            output(f".env file created at {env_path}")
    except DotenvFileError:
        raise
    except OSError as error:
        # A file or folder that is there is named with what keeps it closed, never as one to create.
        for there in (env_path, data_dir):
            if os.path.lexists(there):
                if there == data_dir and not isinstance(error, PermissionError):
                    break
                raise DotenvAccessError(there, error) from error
        if not os.path.lexists(data_dir):
            raise DataFolderError(data_dir, error) from None
        raise Exception(
            "Unable to create .env file automatically. Please try creating a .env file at "
            f"location: {data_dir}") from error
    except Exception as error:
        raise Exception(
            "Unable to create .env file automatically. Please try creating a .env file at "
            f"location: {data_dir}") from error
    return env_path


def _read_dotenv(env_path: Path) -> bytes:
    with os.fdopen(_open_dotenv(env_path), "rb") as handle:
        return handle.read()


def _unloadable_reason(name: str, value: str) -> str | None:
    """Why the process environment cannot take this entry as the file holds it, if it cannot."""
    for text, what in ((name, "name"), (value, "value")):
        if "\0" in text:
            return f"its {what} holds a NUL character"
        if any("\udc80" <= character <= "\udcff" for character in text):
            return f"its {what} holds bytes that are not UTF-8 text"
    if not name or "=" in name:
        return "it has no valid variable name"
    return None


# Variable -> its value before the `.env` file first set it (None: it was not set).
_set_by_dotenv: dict[str, str | None] = {}


def dotenv_entries(env_path: Path) -> dict[str, str | None]:
    """The entries of the `.env` file, values taken as written."""
    text = _read_dotenv(env_path).decode("utf-8", "surrogateescape")
    return dict(dotenv.dotenv_values(stream=io.StringIO(text), interpolate=False))


def follow_dotenv_file(env_path: Path, started_with: Mapping[str, str] | None = None) -> None:
    """Load the `.env` file, and keep the agents' settings following it: a change of the file, by the
    settings action or by hand, takes effect at the next agent action or status request. The agents'
    settings the daemon was started with are those of its environment and `started_with`."""
    def changed() -> None:
        load_dotenv_file(env_path)
        reset_agent_providers()

    agent_settings.follow_settings_file(env_path, dotenv_entries, on_change=changed, started_with=started_with)
    load_dotenv_file(env_path)


def script_environment() -> dict[str, str]:
    """The environment a scanned script runs in: the one the daemon was started with (and what it set
    for the script, such as Spark's interpreter), without what it read from its `.env` file and
    without any variable holding a provider key."""
    environment = dict(os.environ)
    for name, before in _set_by_dotenv.items():
        if before is None:
            environment.pop(name, None)
        else:
            environment[name] = before
    keys = {*agent_settings.provider_keys(), *filter(None, (os.environ.get(name) for name in PROVIDER_KEY_VARIABLES))}
    return {name: value for name, value in environment.items()
            if name not in PROVIDER_KEY_VARIABLES and not holds_a_key(value, keys)}


def load_dotenv_file(env_path: Path) -> None:
    """Load the `.env` file into the process environment, values from the file replacing values
    already set. An entry the environment cannot take is reported by name (never by value) and
    skipped, so that one bad line, however it got there, never keeps the daemon from starting.
    Where the agents' settings follow the file (the daemon), the provider keys stay out of the
    environment: its agents read them from their settings, and what the C library's environment
    once held stays in the memory of every process forked later."""
    text = _read_dotenv(env_path).decode("utf-8", "surrogateescape")
    loadable = {}
    left_out = PROVIDER_KEY_VARIABLES if agent_settings.following() else ()
    # Values are taken as written: a key holding "${...}" must never be filled in from the
    # daemon's environment (and so sent whole to a provider).
    for name, value in dotenv.dotenv_values(stream=io.StringIO(text), interpolate=False).items():
        if value is None or name in left_out:
            continue
        reason = _unloadable_reason(name, value)
        if reason is not None:
            output(f"Skipped the entry {name!r} of {env_path}: {reason}")
            continue
        loadable[name] = value
    for name in loadable:
        _set_by_dotenv.setdefault(name, os.environ.get(name))
    set_environment(loadable)


def unstorable_key_reason(api_key: str) -> str | None:
    """Why an API key cannot be written as one `.env` line and read back as it was, if it cannot.
    Keys are printable text; anything else would break the file for every later start."""
    if not api_key.isprintable():
        return ("The API key holds characters that cannot be stored in the .env file "
                "(control characters, line breaks or unpaired surrogates)")
    return None


def agents_installed() -> bool:
    """Whether the agents' runtime (the `agents` extra) is installed."""
    return module_available(AGENTS_RUNTIME)


def reset_agent_providers() -> None:
    """Drops every agent built so far: the next use builds it on the settings as they are then."""
    for module_name, class_name in AGENT_PROVIDERS:
        # A provider whose module was never loaded has built nothing; loading it here would take
        # seconds on the daemon's loop.
        provider = getattr(sys.modules.get(module_name), class_name, None)
        if provider is not None:
            provider.reset()


def publish_llm_info(publisher: SendJsonProtocol) -> None:
    provider = load_attribute(*CODE_FIX_PROVIDER) if agents_installed() else None
    agent = None if provider is None else provider.get_instance()
    # `llm_enabled` says an agent is ready; the switch alone tells "off" from "on, but no key set".
    switched_on = agent_settings.llm_enabled()
    if agent is None:
        publish_json({"type": "llm_enabled", "llm_enabled": False, "llm_provider": False,
                      "llm_key": False, "llm_switched_on": switched_on}, publisher)
        return
    provider_name = agent.get_provider_name()
    # The key the agent runs on, which for Google may be the generic AGENT_API_KEY.
    key = service_key(provider_name)
    # Any local process may subscribe to the reply socket: never publish the key itself.
    publish_json({"type": "llm_enabled", "llm_enabled": True, "llm_provider": provider_name,
                  "llm_key": mask_secret(key) if key else False, "llm_switched_on": switched_on}, publisher)
