"""How a line of another file than the scanned one is named to the user."""

from __future__ import annotations

import os


def other_source_file(made_in: str | None, source_path: str | None) -> str | None:
    """`made_in`, the file of a module of the project (a helper the script imported), when it is
    not the scanned file itself."""
    if made_in is None or made_in.startswith("<") or source_path is None:
        return None
    if os.path.realpath(made_in) == os.path.realpath(source_path):
        return None
    return made_in


def of_file(other_file: str | None, source_path: str | None) -> str:
    """" of <file>" for a line of another file than the scanned one, named from the scanned
    file's folder where it lies under it."""
    if other_file is None:
        return ""
    shown = other_file
    if source_path is not None:
        folder = os.path.dirname(os.path.realpath(source_path))
        relative = os.path.relpath(os.path.realpath(other_file), folder)
        if not relative.startswith(os.pardir):
            shown = relative
    return f" of {shown}"
