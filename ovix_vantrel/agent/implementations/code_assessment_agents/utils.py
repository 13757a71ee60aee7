"""Utility functions for code assessment agents."""

from __future__ import annotations

# A batch may close only where a reader could start a fresh chunk: outside an open bracket
# or continuation, and no deeper than the last def/class/for header.
_CONTINUATION_OPENERS = ("\\", "(", "[", "{")
_CONTINUATION_CLOSERS = (")", "]", "}")
_HEADER_PREFIXES = ("def ", "class ", "for")


def batch_code(code: str, batch_size: int) -> tuple[list[str], list[int]]:
    """Split code into batches while preserving code structure.

    Args:
        code: String containing the code to split
        batch_size: Target size for each batch

    Returns:
        (batches, line_numbers): batches is a list of code chunks, line_numbers is a list of
        line numbers where splits occur
    """
    batches: list[str] = []
    line_numbers = [1]
    current_batch: list[str] = []
    current_indent = 0
    in_multiline = False

    for line_no, line in enumerate(code.split("\n"), start=1):
        stripped = line.lstrip()
        indent = len(line) - len(stripped)
        if stripped.endswith(_CONTINUATION_OPENERS):
            in_multiline = True
        current_batch.append(line)

        if len(current_batch) >= batch_size and not in_multiline and indent <= current_indent:
            batches.append("\n".join(current_batch))
            current_batch = []
            line_numbers.append(line_no + 1)

        if stripped.startswith(_HEADER_PREFIXES):
            current_indent = indent
        elif not line.strip():
            current_indent = 0

        if in_multiline and stripped.endswith(_CONTINUATION_CLOSERS):
            in_multiline = False

    if current_batch:
        batches.append("\n".join(current_batch))
    return batches, line_numbers
