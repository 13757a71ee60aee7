"""Helpers shared by the scanner tests (importable because conftest puts this folder on the path)."""

from __future__ import annotations

import re
import textwrap

_HASH = re.compile(r",[0-9a-f]{16}$")


def scan(scanner: DebuggerCodeScanner, source: str, **kwargs):
    return scanner.scan_code(textwrap.dedent(source), **kwargs)


def named(result, name: str):
    """The states whose variable names include `name`, in store order."""
    return [state for state in result.values if name in state.names]


def only(result, name: str):
    states = named(result, name)
    assert len(states) == 1, f"expected one state named {name}, got {states}"
    return states[0]


def scope(state) -> tuple[str, ...]:
    """The function stack with call-site hashes blanked: hashes depend on object identities."""
    return tuple(_HASH.sub(",#", entry) for entry in state.func_stack)


def snapshot(result) -> list[tuple]:
    """What a scan recorded, independent of object identities."""
    rows = []
    for state in result.values:
        mapping = state.parent_func_mapping
        rows.append(
            (
                type(state).__name__,
                tuple(sorted(state.names)),
                state.state_name,
                state.line_no,
                scope(state),
                mapping.function_name if mapping else None,
                tuple(sorted(str(parent.state_name) for parent in state.parent)),
                str(getattr(state, "datastate_type", "")),
            )
        )
    return rows
