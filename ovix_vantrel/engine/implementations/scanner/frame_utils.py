"""Frame-level helpers of the scanner: file names, frame keys and hashes, and logical callers across asyncio tasks."""

from __future__ import annotations

import asyncio
import inspect
import linecache
import os
import threading
from pathlib import Path
from types import CodeType, CoroutineType, FrameType
from typing import Any, Callable, Iterable, Iterator

import xxhash
from astroid import nodes

from ovix_vantrel.engine.utils.cache_utils import LRUCache

MAX_TASK_DEPTH = 10


class FrameConstants:
    FROZEN_PREFIX = "<frozen"
    TMP_PREFIX = "/tmp"
    STRING_MARKER = "<string>"
    # The scanned script is compiled under a name of its own: "<string>" is what libraries give
    # the code they compile from text (formula evaluators, generated methods), and such code
    # must never be taken for the user's.
    SCRIPT_MARKER = "<ovix_vantrel scanned script>"
    MAIN_FUNC = "main"
    LAMBDA_FUNC = "<lambda>"
    ASYNCIO_INTERNAL_MODULES = frozenset(
        {
            "asyncio.base_events",
            "asyncio.base_tasks",
            "asyncio.coroutines",
            "asyncio.events",
            "asyncio.futures",
            "asyncio.locks",
            "asyncio.queues",
            "asyncio.runners",
            "asyncio.streams",
            "asyncio.taskgroups",
            "asyncio.tasks",
        }
    )
    ASYNC_FLAGS = inspect.CO_COROUTINE | inspect.CO_ASYNC_GENERATOR | inspect.CO_ITERABLE_COROUTINE


def call_label(function_names: set[str], statement: Any = None) -> str:
    """The one label a call gets among the texts of what its statement calls: the one `statement`
    writes first (`frame.assign(ratio=frame['a'] / frame['b'])` calls assign, whatever columns its
    arguments read on the way), the longest among those that start there (the whole expression,
    `df[df['age'] < 40]` rather than its part `df['age']`), the first in sorted order among those as
    long, so that a script's lineage is the same on every run. Without the statement, the longest."""
    ordered = sorted(function_names)
    if statement is None or len(ordered) < 2:
        return max(ordered, key=len)
    written = statement.value if isinstance(statement, nodes.Assign) else statement
    text = written.as_string()

    def place(name: str) -> int:
        found = text.find(name)
        return len(text) if found < 0 else found

    return min(ordered, key=lambda name: (place(name), -len(name)))


def label_first_call(function_mapping: Any, unfiltered_parents: dict[str, set[str]], statement: Any = None) -> None:
    """Name the mapping after the calls of the first name the statement reads through any."""
    for function_names in unfiltered_parents.values():
        if function_names:
            function_mapping.function_name = call_label(function_names, statement)
            return


def code_tree(code: Any) -> dict[int, CodeType]:
    """The code objects of a compiled script, by identity: its own and those of every function,
    class body, lambda and comprehension inside it."""
    found: dict[int, CodeType] = {}
    pending = [code] if isinstance(code, CodeType) else []
    while pending:
        current = pending.pop()
        found[id(current)] = current
        pending.extend(constant for constant in current.co_consts if isinstance(constant, CodeType))
    return found


def temp_project_folders(script_file: Any, working_folder: str) -> tuple[str, ...]:
    """The scanned script's folder and the working folder (the project's workspace when the
    daemon scans), each with a trailing separator, where they lie inside the temporary folder.

    Files in the temporary folder are taken for library code (notebook cells' files, generated
    modules), except in these folders: a project kept there (a throwaway checkout, a container's
    work folder) has its own modules traced like anywhere else. The temporary folder itself never
    counts as a project folder."""
    temp_root = os.path.join(FrameConstants.TMP_PREFIX, "")
    candidates = [working_folder]
    if isinstance(script_file, str) and script_file:
        candidates.insert(0, os.path.dirname(os.path.abspath(script_file)))
    folders = []
    for folder in candidates:
        prefixed = os.path.join(os.path.normcase(os.path.abspath(folder)), "")
        if prefixed.startswith(temp_root) and prefixed != temp_root and prefixed not in folders:
            folders.append(prefixed)
    return tuple(folders)


def _running_tasks() -> set[asyncio.Task] | None:
    try:
        return asyncio.all_tasks()
    except RuntimeError:
        return None


def _other_running_tasks(child: asyncio.Task) -> Iterator[asyncio.Task]:
    """The loop's running tasks but `child` itself; none outside a running loop."""
    for candidate in _running_tasks() or ():
        if candidate is not child:
            yield candidate


class CoroutineHelpers:
    @staticmethod
    def _coro_frame(coro: Any) -> FrameType | None:
        frame = getattr(coro, "cr_frame", None)
        if frame is None:
            return getattr(coro, "ag_frame", None)
        return frame

    @staticmethod
    def _coro_await(coro: Any) -> Any:
        awaited = getattr(coro, "cr_await", None)
        if awaited is None:
            return getattr(coro, "ag_await", None)
        return awaited

    @staticmethod
    def iter_coro_chain(coro: Any) -> Iterator[tuple[Any, FrameType | None]]:
        seen: set[int] = set()
        current = coro
        while current is not None:
            identity = id(current)
            if identity in seen:
                return
            seen.add(identity)
            yield current, CoroutineHelpers._coro_frame(current)
            current = CoroutineHelpers._coro_await(current)


class FrameHelpers:
    @staticmethod
    def find_task_for_frame(target_frame: FrameType) -> asyncio.Task | None:
        tasks = _running_tasks()
        if tasks is None:
            return None
        for task in tasks:
            coro = task.get_coro()
            if not isinstance(coro, CoroutineType):
                continue
            frame = coro.cr_frame
            while frame is not None:
                if frame is target_frame:
                    return task
                frame = frame.f_back
        return None

    @staticmethod
    def is_internal_frame(frame: FrameType) -> bool:
        return frame.f_globals.get("__name__", "") in FrameConstants.ASYNCIO_INTERNAL_MODULES

    @staticmethod
    def is_async_user_frame(frame: FrameType) -> bool:
        if not frame.f_code.co_flags & FrameConstants.ASYNC_FLAGS:
            return False
        return not FrameHelpers.is_internal_frame(frame)

    @staticmethod
    def first_async_user_frame_above(frame: FrameType) -> FrameType | None:
        current = frame.f_back
        while current is not None:
            if FrameHelpers.is_async_user_frame(current):
                return current
            current = current.f_back
        return None

    @staticmethod
    def last_user_frame_in_task(task: asyncio.Task) -> FrameType | None:
        last_frame = None
        for _, frame in CoroutineHelpers.iter_coro_chain(task.get_coro()):
            if frame is not None and not FrameHelpers.is_internal_frame(frame):
                last_frame = frame
        return last_frame


def _iterable_or_empty(value: Any) -> Any:
    # Some task implementations report a non-iterable placeholder while nothing is registered.
    try:
        iter(value)
    except TypeError:
        return ()
    return value


def _task_holding(child: asyncio.Task, collections_of: Callable[[asyncio.Task], Iterable[Any]]) -> asyncio.Task | None:
    """The first other running task one of whose collections (as `collections_of` finds them,
    None for one it lacks) holds `child`."""
    for candidate in _other_running_tasks(child):
        for held in collections_of(candidate):
            if held is not None and child in held:
                return candidate
    return None


class TaskHelpers:
    _TASK_GROUP_TYPE = getattr(asyncio, "TaskGroup", None)

    @staticmethod
    def _is_task_group(value: Any) -> bool:
        if TaskHelpers._TASK_GROUP_TYPE is not None:
            return isinstance(value, TaskHelpers._TASK_GROUP_TYPE)
        return hasattr(value, "_tasks") and hasattr(value, "_parent_task") and hasattr(value, "_aborting")

    @staticmethod
    def _gather_parent_of(child: asyncio.Task) -> asyncio.Task | None:
        return _task_holding(child, lambda candidate: (
            getattr(getattr(candidate, "_fut_waiter", None), "_children", None),))

    @staticmethod
    def _taskgroup_parent_of(child: asyncio.Task) -> asyncio.Task | None:
        return _task_holding(child, TaskHelpers._task_group_members)

    @staticmethod
    def _task_group_members(candidate: asyncio.Task) -> Iterator[Any]:
        """The task sets of the task groups the candidate's coroutines hold in their locals."""
        for _, frame in CoroutineHelpers.iter_coro_chain(candidate.get_coro()):
            if frame is None:
                continue
            for value in list(frame.f_locals.values()):
                if TaskHelpers._is_task_group(value):
                    yield getattr(value, "_tasks", None)

    @staticmethod
    def find_parent_task(child: asyncio.Task) -> asyncio.Task | None:
        parent = TaskHelpers._gather_parent_of(child)
        if parent is not None:
            return parent
        parent = TaskHelpers._taskgroup_parent_of(child)
        if parent is not None:
            return parent
        child_coro = child.get_coro()
        for candidate in _other_running_tasks(child):
            if any(link is child_coro for link, _ in CoroutineHelpers.iter_coro_chain(candidate.get_coro())):
                return candidate
            waiter = candidate._waiter if hasattr(candidate, "_waiter") else None
            if waiter is None:
                continue
            for element in _iterable_or_empty(getattr(waiter, "_children", [])):
                if element is child:
                    return candidate
            if hasattr(child, "_callbacks"):
                for callback, _context in _iterable_or_empty(child._callbacks):
                    if hasattr(callback, "__self__") and callback.__self__ is waiter:
                        return candidate
        return None


class FrameUtils:
    _filename_cache: LRUCache[str, str] = LRUCache[str, str](maxlen=32)
    # A read moves the entry and an insertion may evict, so every access is a compound step.
    # Re-entrant: while the hooks are installed, the cache's own methods raise trace events whose
    # handling asks for file names again on the same thread.
    _filename_cache_lock = threading.RLock()
    _last_canonic: tuple[str | None, str | None] = (None, None)

    @classmethod
    def canonic(cls, filename: str) -> str:
        if filename.startswith("<") and filename.endswith(">"):
            return filename
        with cls._filename_cache_lock:
            cached = cls._filename_cache.get(filename)
        if cached is not None:
            return cached
        canonical = os.path.normcase(str(os.path.abspath(filename)))
        with cls._filename_cache_lock:
            cls._filename_cache[filename] = canonical
        return canonical

    @classmethod
    def get_filename_from_frame(cls, frame: FrameType) -> str:
        filename = frame.f_code.co_filename
        if filename == FrameConstants.STRING_MARKER:
            spec = frame.f_globals.get("__spec__", None)
            if spec is not None:
                return str(Path(spec.origin).absolute())
        if filename.startswith("<") and filename.endswith(">"):
            return filename
        # Asked for each traced event: the usual answer is the one given last time.
        known = cls._last_canonic
        if known[0] == filename:
            return known[1]
        canonical = cls.canonic(filename)
        cls._last_canonic = (filename, canonical)
        return canonical

    @staticmethod
    def frame_locals(frame: FrameType, copy: bool = True) -> dict[str, Any]:
        """A snapshot of a frame's local names. Code run by `exec` or `eval` may have any mapping
        as its locals (a read-only one, one without `copy` or iteration); reading it must never
        raise inside the scanned program, so a mapping that cannot be listed gives no names."""
        local_map = frame.f_locals
        if isinstance(local_map, dict):
            return local_map.copy() if copy else local_map
        try:
            return dict(local_map.items())
        except Exception:
            return {}

    @staticmethod
    def read_name(frame: FrameType, name: str) -> Any:
        """The value a name has where the frame runs: its local, else its global; None for neither."""
        frame_locals = FrameUtils.frame_locals(frame, copy=False)
        return frame_locals[name] if name in frame_locals else frame.f_globals.get(name)

    @classmethod
    def get_code_source(cls, filepath: str) -> str:
        return "".join(linecache.updatecache(filepath))

    @staticmethod
    def build_frame_key(frame: FrameType, frame_resuse_dict: dict[int, int] | None = None) -> tuple:
        key = []
        current = frame
        async_flags = FrameConstants.ASYNC_FLAGS
        while current is not None:
            identity = id(current)
            use_count = 0 if frame_resuse_dict is None else frame_resuse_dict[identity]
            key.append((identity, use_count, current.f_lasti))
            # Called on every captured event with chains as deep as the library's: the synchronous
            # case, by far the most common, steps to f_back without a call.
            if current.f_code.co_flags & async_flags:
                current = FrameUtils.get_back_frame(current)
            else:
                current = current.f_back
        return tuple(key)

    @staticmethod
    def create_hash_from_frame(frame: FrameType, seed: int) -> str:
        return FrameUtils.hash_of_place(FrameUtils.place_of_frame(frame), seed)

    @staticmethod
    def place_of_frame(frame: FrameType) -> bytes:
        """What the hash of a frame is made from: its code and where in it the frame is. The same for
        every frame of one code object at one instruction and line."""
        code = frame.f_code
        frame_data = (code.co_filename, code.co_name, code.co_firstlineno, frame.f_lineno, frame.f_lasti, id(code))
        return str(frame_data).encode("utf-8")

    # `hash_of_place(place, seed)`: the hexadecimal xxh64 of a place's bytes, the hash function
    # itself rather than a Python function around it (one call per traced call).
    hash_of_place = staticmethod(xxhash.xxh64_hexdigest)

    @staticmethod
    def get_back_frame(frame: FrameType, default_base_frame: FrameType | None = None) -> FrameType | None:
        if not frame.f_code.co_flags & FrameConstants.ASYNC_FLAGS:
            return frame.f_back
        task = FrameHelpers.find_task_for_frame(frame)
        if task is None:
            return frame.f_back
        caller = FrameHelpers.first_async_user_frame_above(frame)
        if caller is not None:
            return caller
        visited = {id(task)}
        child = task
        for _ in range(MAX_TASK_DEPTH):
            parent = TaskHelpers.find_parent_task(child)
            if parent is None:
                return frame.f_back if frame.f_back is not None else default_base_frame
            if id(parent) in visited:
                return None
            visited.add(id(parent))
            caller = FrameHelpers.last_user_frame_in_task(parent)
            if caller is None:
                child = parent
                continue
            return None if caller is frame else caller
        return None
