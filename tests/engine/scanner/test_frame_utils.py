from __future__ import annotations

import asyncio
import sys
import types

import pytest

from ovix_vantrel.engine.implementations.scanner.frame_utils import (
    CoroutineHelpers,
    FrameConstants,
    FrameHelpers,
    FrameUtils,
    TaskHelpers,
)


def test_canonic_keeps_pseudo_names_and_caches_resolved_paths(tmp_path, monkeypatch):
    assert FrameUtils.canonic("<string>") == "<string>"
    monkeypatch.chdir(tmp_path)
    name = f"rel_{id(tmp_path)}.py"
    assert FrameUtils.canonic(name) == str(tmp_path / name)
    monkeypatch.chdir(tmp_path.parent)
    assert FrameUtils.canonic(name) == str(tmp_path / name)  # answered from the cache
    assert FrameUtils.canonic("<partial") == str(tmp_path.parent / "<partial")


def _frame_of_code_in(globals_map: dict) -> types.FrameType:
    exec(compile("import sys\ncaptured = sys._getframe()", "<string>", "exec"), globals_map)
    return globals_map["captured"]


def test_filename_of_string_code_follows_the_module_spec(tmp_path):
    assert FrameUtils.get_filename_from_frame(_frame_of_code_in({"__spec__": None})) == "<string>"
    spec = types.SimpleNamespace(origin=str(tmp_path / "pkg" / "mod.py"))
    assert FrameUtils.get_filename_from_frame(_frame_of_code_in({"__spec__": spec})) == str(tmp_path / "pkg" / "mod.py")


def test_code_source_reads_fresh_text_and_tolerates_missing_files(tmp_path):
    script = tmp_path / "s.py"
    script.write_text("a = 1\nb = 2")
    assert FrameUtils.get_code_source(str(script)) == "a = 1\nb = 2\n"
    script.write_text("c = 3\n")
    assert FrameUtils.get_code_source(str(script)) == "c = 3\n"
    assert FrameUtils.get_code_source(str(tmp_path / "missing.py")) == ""
    assert FrameUtils.get_code_source("<string>") == ""


def test_frame_key_and_hash():
    def not_started():
        yield 1

    generator = not_started()
    frame = generator.gi_frame
    assert FrameUtils.build_frame_key(frame) == ((id(frame), 0, frame.f_lasti),)
    assert FrameUtils.build_frame_key(frame, {id(frame): 3})[0][1] == 3
    digest = FrameUtils.create_hash_from_frame(frame, seed=7)
    assert len(digest) == 16 and all(ch in "0123456789abcdef" for ch in digest)
    assert digest == FrameUtils.create_hash_from_frame(frame, seed=7)
    assert digest != FrameUtils.create_hash_from_frame(frame, seed=8)


def test_frame_key_changes_when_the_frame_moves():
    keys = []
    for _ in range(2):
        keys.append(FrameUtils.build_frame_key(sys._getframe()))
    assert keys[0][0][2] == keys[1][0][2]
    assert FrameUtils.build_frame_key(sys._getframe()) != keys[0]


def test_sync_back_frame_is_f_back():
    frame = sys._getframe()
    assert FrameUtils.get_back_frame(frame) is frame.f_back


@pytest.mark.parametrize(
    ("module_name", "internal"),
    [("asyncio.tasks", True), ("asyncio.taskgroups", True), ("asyncio", False), ("asyncio.subprocess", False), ("__main__", False)],
)
def test_internal_asyncio_modules(module_name, internal):
    frame = _frame_of_code_in({"__name__": module_name})
    assert FrameHelpers.is_internal_frame(frame) is internal


def test_async_flags_mark_coroutines_and_async_generators_only():
    async def coro():
        pass

    async def agen():
        yield 1

    def gen():
        yield 1

    assert coro.__code__.co_flags & FrameConstants.ASYNC_FLAGS
    assert agen.__code__.co_flags & FrameConstants.ASYNC_FLAGS
    assert not gen.__code__.co_flags & FrameConstants.ASYNC_FLAGS


class _Awaitable:
    def __init__(self):
        self.cr_await = None


def test_coro_chain_cuts_cycles_and_ends_at_frameless_links():
    first, second = _Awaitable(), _Awaitable()
    first.cr_await, second.cr_await = second, first
    assert [link for link, _ in CoroutineHelpers.iter_coro_chain(first)] == [first, second]
    assert list(CoroutineHelpers.iter_coro_chain(None)) == []


def _run(coro):
    return asyncio.run(coro)


def test_task_helpers_resolve_gather_and_task_group_parents():
    found: dict[str, object] = {}

    async def child(label):
        await asyncio.sleep(0)
        me = asyncio.current_task()
        found[label] = TaskHelpers.find_parent_task(me)
        found[label + "_back"] = FrameUtils.get_back_frame(sys._getframe())

    async def gathering():
        found["gather_parent"] = asyncio.current_task()
        await asyncio.gather(child("gather"))

    async def grouping():
        found["group_parent"] = asyncio.current_task()
        async with asyncio.TaskGroup() as tg:
            tg.create_task(child("group"))

    _run(gathering())
    _run(grouping())
    assert found["gather"] is found["gather_parent"]
    assert found["group"] is found["group_parent"]
    assert found["gather_back"].f_code.co_name == "gathering"
    assert found["group_back"].f_code.co_name == "grouping"


def test_task_of_frame_is_found_from_the_outermost_coroutine_frame():
    seen = {}

    async def inner():
        seen["inner"] = FrameHelpers.find_task_for_frame(sys._getframe())

    async def outer():
        seen["outer"] = FrameHelpers.find_task_for_frame(sys._getframe())
        await inner()
        seen["task"] = asyncio.current_task()
        seen["last_user"] = FrameHelpers.last_user_frame_in_task(asyncio.current_task())

    _run(outer())
    assert seen["outer"] is seen["task"]
    assert seen["inner"] is None
    assert seen["last_user"].f_code.co_name == "outer"
    assert FrameHelpers.find_task_for_frame(sys._getframe()) is None
    assert TaskHelpers.find_parent_task(seen["task"]) is None  # no running loop here


class _LookupOnly:
    """Locals as formula evaluators give them: item access only, no copy, no listing."""

    def __init__(self):
        self._values = {}

    def __getitem__(self, name):
        return self._values[name]

    def __setitem__(self, name, value):
        self._values[name] = value


def _frame_run_with_locals(local_map):
    holder = {}
    exec(compile("import sys\nholder['frame'] = sys._getframe()", "<string>", "exec"), {"holder": holder}, local_map)
    return holder["frame"]


def test_frame_locals_never_assume_a_dict():
    assert FrameUtils.frame_locals(_frame_run_with_locals(_LookupOnly())) == {}
    plain = {}
    snapshot = FrameUtils.frame_locals(_frame_run_with_locals(plain))
    assert snapshot == {"sys": sys} and snapshot is not plain
    assert FrameUtils.frame_locals(_frame_run_with_locals(plain), copy=False) is plain
