"""Call stacks and scopes: the function stack of a traced frame, kept per call and per place.

It records the stacks worked out for each call and instruction, the call-site places and the scope of
each code location, for one scan. It may not make or change states, nor touch the scan's results; it
reads the host tracer's frame use counts and parsers and only adds the scope names it meets to the
host's user functions."""

from __future__ import annotations

import logging
import threading
from collections import deque
from types import CodeType, FrameType
from typing import Any

from astroid.nodes import NodeNG

from ovix_vantrel.engine.entities.scanner.base_state_objects import FuncStack
from ovix_vantrel.engine.implementations.scanner.ast_parser import AstParser
from ovix_vantrel.engine.implementations.scanner.callbacks import _RESUMABLE_FLAGS
from ovix_vantrel.engine.implementations.scanner.dispatch import _native_trace
from ovix_vantrel.engine.implementations.scanner.frame_utils import FrameConstants, FrameUtils

logger = logging.getLogger(__name__)


_MODULE_CODE_NAME = "<module>"


# A call-site hash's seed is an unsigned word.
_SEED_MASK = (1 << 64) - 1


_hash_of_place = FrameUtils.hash_of_place


def _joined_stack(head: tuple[str, ...], tail: tuple[str, ...]) -> FuncStack:
    """FuncStack(head + tail), with one copy of entries where the compiled core is there."""
    if _native_trace is None:
        return FuncStack(head + tail)
    return _native_trace.joined_stack(FuncStack, head, tail)


def _loop_entry(loop: NodeNG) -> str:
    return f"{loop.as_string().splitlines()[0]},#{loop.lineno}"


def _stack_at_line(func_stack: tuple[str, ...], current: NodeNG | None, binding: NodeNG | None) -> tuple[str, ...]:
    """The function stack of a frame with its innermost loop entries taken from the statement
    `binding` instead of `current`: a value bound in a loop's last line is seen at the next
    header, and one bound before a loop at the loop's first line."""
    current_loops = AstParser.find_all_enclosing_loop_astroid(current) if current is not None else []
    binding_loops = AstParser.find_all_enclosing_loop_astroid(binding) if binding is not None else []
    if not current_loops and not binding_loops:
        return func_stack
    outer = func_stack[: len(func_stack) - len(current_loops)]
    return FuncStack(outer + tuple(_loop_entry(loop) for loop in reversed(binding_loops)))


class CallStacks:
    """The tracer's call stacks and scopes, kept per call; the host tracer holds it and binds its handlers once."""

    def __init__(self, host: Any) -> None:
        self._host = host
        self._frame_stack_cache: dict[tuple, tuple[str, ...]] = {}
        self._call_stacks: dict[tuple[int, int, int], tuple[str, ...]] = {}
        self._call_bases: dict[tuple[int, int], tuple[tuple[str, ...], str]] = {}
        self._call_site_places: dict[tuple[int, int, int], tuple[CodeType, bytes]] = {}
        self._scopes: dict[tuple[int, int], tuple[CodeType, AstParser, tuple[str, bool, tuple[str, ...]]]] = {}
        self._code_files: dict[Any, str] = {}
        self._frame_stack_cache_lock = threading.Lock()

    def clear(self) -> None:
        # What the tracing kept per frame and call (the function stacks of every call of a deep
        # recursion among it) is of no use once the script has ended.
        for kept in (self._frame_stack_cache, self._call_stacks, self._call_bases, self._scopes, self._code_files,
                     self._call_site_places):
            kept.clear()

    def _frame_below(self, frame: FrameType) -> FrameType | None:
        """The frame the stack walk goes on to from `frame`; None where the stack of `frame` is empty."""
        if frame.f_code.co_flags & FrameConstants.ASYNC_FLAGS:
            return FrameUtils.get_back_frame(frame, self._host._default_base_frame)
        return frame.f_back

    def _create_func_stack(self, caller_frame: FrameType) -> tuple[str, ...]:
        # Within one call of a plain function the frames below it stay as they are, so the stack
        # is known from the call and its current instruction alone; a generator's frame is resumed
        # from anywhere and walks every time.
        known = self._known_stack(caller_frame)
        if known is not None:
            return known
        return self._walked_stack(caller_frame)

    def _walked_stack(self, caller_frame: FrameType) -> tuple[str, ...]:
        """The frame's stack from a walk down the frames below it, kept for its call.

        The walk stops where it leaves the user's code, so it is short. What each frame adds
        depends on its code location, worked out once, and on its call site, whose hash is
        made once per state of the frames walked (the cache key).
        Only the loops around the frame's own current line change within the call: the rest
        (every frame below, and the frame's scope) is kept per call."""
        walked = []
        top_is_module = False  # whether the entry the stack starts with is a bare module scope
        # The stack of a traced caller below a function frame is the start of this one: the walk
        # stops there, so that a call at the bottom of a deep recursion costs what a shallow one does.
        below: tuple[str, ...] | None = None
        current = caller_frame
        use_counts = self._host._frame_id_index
        while True:
            back = self._frame_below(current)
            if back is None:
                break
            name, module_scope, loop_entries = self._scope_at(current)
            if module_scope and top_is_module and not loop_entries:
                break
            # Read without the lock: the reading of one entry is atomic, a missing one reads 0.
            use_count = use_counts.get(id(current), 0)
            walked.append((current, back, use_count, name, module_scope, loop_entries))
            top_is_module = module_scope
            if not module_scope:
                below = self._known_stack(back)
                if below is not None:
                    break
            current = back
        if below is not None:
            result = _joined_stack(below, self._stack_entries(walked))
        else:
            # The frames walked are all suspended or paused at this event: their instructions are
            # those they had during the walk.
            key = tuple((id(current), use_count, current.f_lasti, id(current.f_code), id(back), back.f_lasti,
                         id(back.f_code)) for current, back, use_count, *_ in walked)
            result = self._frame_stack_cache.get(key)
            if result is None:
                result = self._stack_entries(walked)
                with self._frame_stack_cache_lock:
                    self._frame_stack_cache[key] = result
        self._remember_stack(caller_frame, result, walked)
        return result

    def _stack_entries(self, walked: list) -> tuple[str, ...]:
        """The stack entries of the walked frames, outermost first."""
        stack: deque[str] = deque()
        for current, back, use_count, name, module_scope, loop_entries in walked:
            stack.extendleft(loop_entries)
            if not module_scope:
                name = f"{name},{self._call_site_hash(back, id(current), use_count)}"
            stack.appendleft(name)
        return FuncStack(stack)

    def _traced_call_key(self, frame: FrameType) -> tuple[int, int] | None:
        """The frame's identity and call count where its stack is kept per call: a traced call
        of a plain function; None otherwise."""
        if frame.f_code.co_flags & _RESUMABLE_FLAGS:
            return None
        call_count = self._host._frame_id_index.get(id(frame), 0)
        return (id(frame), call_count) if call_count else None

    def _known_stack(self, frame: FrameType) -> tuple[str, ...] | None:
        """The frame's stack as kept for its call, without a walk; None when it is not kept."""
        call_key = self._traced_call_key(frame)
        if call_key is None:
            return None
        memo_key = (*call_key, frame.f_lasti)
        known = self._call_stacks.get(memo_key)
        if known is not None:
            return known
        base = self._call_bases.get(call_key)
        if base is None:
            return None
        name, _, loop_entries = self._scope_at(frame)
        if name != base[1]:
            return None
        result = _joined_stack(base[0], tuple(reversed(loop_entries))) if loop_entries else base[0]
        self._call_stacks[memo_key] = result
        return result

    def _remember_stack(self, frame: FrameType, result: tuple[str, ...], walked: list) -> None:
        call_key = self._traced_call_key(frame)
        if call_key is None:
            return
        self._call_stacks[(*call_key, frame.f_lasti)] = result
        if walked:
            name, loop_entries = walked[0][3], walked[0][5]
            base = FuncStack(result[:len(result) - len(loop_entries)]) if loop_entries else result
            self._call_bases[call_key] = (base, name)

    def _call_site_hash(self, back: FrameType, frame_id: int, use_count: int) -> str:
        """The call-site hash of the frame `back` at its current instruction, for the traced call
        at address `frame_id` that address's `use_count`-th: one call's own, so that calls from
        one place (a loop's iterations) stay apart even while an earlier call's frame lives on.
        What the hash is made of is the same for every frame of one code at one instruction
        (every level of a recursion calls from the same place): it is put together once for them
        all, with the code object kept, so that its identity is not reused while the entry lives.
        The hash itself is made anew at each call: a memo of it, keyed by the call, cost more
        to look up and fill than the hash, and nearly every call missed it."""
        code = back.f_code
        place_key = (id(code), back.f_lasti, back.f_lineno)
        place = self._call_site_places.get(place_key)
        if place is None or place[0] is not code:
            place = self._call_site_places[place_key] = (code, FrameUtils.place_of_frame(back))
        # The three numbers mixed, not summed: a sum is the same for a call whose frame lives
        # at a fresh address (count 1 again) as for the call before it.
        return _hash_of_place(place[1], hash((id(back), frame_id, use_count)) & _SEED_MASK)

    def _scope_at(self, frame: FrameType) -> tuple[str, bool, tuple[str, ...]]:
        """The scope name of the frame's function, whether that is the module, and the entries of
        the loops around its current line, innermost first."""
        code = frame.f_code
        location = (id(code), frame.f_lineno)
        known = self._scopes.get(location)
        if known is not None and known[0] is not code:
            known = None  # another code object at the address of one that is gone
        # A file keeps its parser for the whole scan, so a scope worked out once stands; a
        # "<string>" code object's file is named after the module of the frame that runs it.
        from_string = code.co_filename == FrameConstants.STRING_MARKER
        if known is not None and not from_string:
            return known[2]
        file = self._code_files.get(code)
        if file is None:
            file = FrameUtils.get_filename_from_frame(frame)
            if not from_string:  # named after the frame's module
                self._code_files[code] = file
        with self._host._parser_lock:
            parser = self._host.parser_dict.get(file)
        if parser is None:
            # No entry: the file may get its parser later in the scan.
            return FrameConstants.MAIN_FUNC, True, ()
        if known is not None and known[1] is parser:
            return known[2]
        # The module frame is told by its code object, not by the name of its scope: a
        # function the user named "main" is a function like any other.
        function = None if code.co_name == _MODULE_CODE_NAME else parser.function_at(frame.f_lineno)
        name = FrameConstants.MAIN_FUNC if function is None else function.repr_name()
        loops = AstParser.find_all_enclosing_loop_astroid(parser.line_mappings[frame.f_lineno])
        scope = (name, function is None, tuple(_loop_entry(loop) for loop in loops))
        with self._host._user_functions_lock:
            self._host.user_functions.add(name)
        self._scopes[location] = (code, parser, scope)
        return scope

