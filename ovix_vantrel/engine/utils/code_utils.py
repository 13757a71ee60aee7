"""Putting LLM code fixes into a script's source text, and checking the result."""

from __future__ import annotations

import io
from collections.abc import Mapping
from dataclasses import dataclass

import pyflakes.api
import pyflakes.reporter


@dataclass(frozen=True)
class CodeFixRegion:
    """Source region of one dataset's statement: lines from 1, columns from 0,
    ``end_column`` just past the region. ``code`` is shown to the model, never used
    to locate the region.
    """

    code: str
    start_line: int
    start_column: int
    end_line: int
    end_column: int
    # Where the region is only the head of a longer statement (the part a prompt had room for):
    # the statement's own (start line, end line); the rest of it is kept as it is.
    statement_lines: tuple[int, int] | None = None

    # Regions that differ only in their text sit at the same place.
    def __hash__(self) -> int:
        return hash((self.start_line, self.start_column, self.end_line, self.end_column))

    @property
    def sort_key(self) -> tuple[int, int, int, int]:
        return (self.start_line, self.start_column, self.end_line, self.end_column)


def _fix_lines(code_fix: str) -> list[str]:
    # An empty fix still replaces the region by one (empty) line, so that the
    # text around the region has a line to stand on.
    return code_fix.splitlines(keepends=True) or [""]


def _check_line_bounds(start_line: int, end_line: int, line_count: int) -> None:
    if not (1 <= start_line <= line_count and 1 <= end_line <= line_count):
        raise IndexError(
            f"Line numbers out of bounds: {start_line}-{end_line} (text has {line_count} lines)"
        )


def apply_code_fix(
    full_original_code: str,
    code_fix: str,
    start_line: int,
    start_column: int,
    end_line: int,
    end_column: int,
) -> str:
    """Replace one region of ``full_original_code`` with ``code_fix``.

    Every line of the fix gets the text before ``start_column`` in front of it; the
    text after ``end_column`` follows the fix's last line.
    """
    lines = full_original_code.splitlines(keepends=True)
    _check_line_bounds(start_line, end_line, len(lines))
    prefix = lines[start_line - 1][:start_column]
    suffix = lines[end_line - 1][end_column:]
    replacement = [prefix + line for line in _fix_lines(code_fix)]
    replacement[-1] += suffix
    return "".join(lines[: start_line - 1] + replacement + lines[end_line:])


def _surviving_fix_ids(code_fix_regions: Mapping[int, CodeFixRegion]) -> set[int]:
    # Of several datasets with the same region, the one listed last owns it.
    owner_by_region: dict[CodeFixRegion, int] = {}
    for dataset_id, region in code_fix_regions.items():
        owner_by_region.pop(region, None)
        owner_by_region[region] = dataset_id
    return set(owner_by_region.values())


def _refuse_overlaps(regions: list[CodeFixRegion]) -> None:
    """Two fixes over shared text cannot both be written: whichever went second would cut
    into what the first wrote. ``regions`` are sorted by position."""
    for earlier, later in zip(regions, regions[1:]):
        earlier_end = (earlier.end_line, earlier.end_column)
        later_start = (later.start_line, later.start_column)
        same_place = earlier.sort_key == later.sort_key
        if same_place or later_start < earlier_end:
            raise ValueError(
                "Overlapping code fix regions: "
                f"{earlier.start_line}:{earlier.start_column}-{earlier.end_line}:{earlier.end_column} and "
                f"{later.start_line}:{later.start_column}-{later.end_line}:{later.end_column}"
            )


def apply_multiline_code_fix(
    full_original_code: str,
    code_fixes: Mapping[int, str],
    code_fix_regions: Mapping[int, CodeFixRegion],
) -> str:
    """Apply one fix per dataset; every region is given in the coordinates of
    ``full_original_code``.

    Fixes are written from the bottom of the script up, so each one lands on text that
    no earlier fix has moved: regions further down, or further right on a shared line,
    are already done when a region above or to the left of them is replaced.
    """
    if len(code_fixes) != len(code_fix_regions):
        raise ValueError("code_fix_list and code_fix_regions must have same length")
    surviving = _surviving_fix_ids(code_fix_regions)
    kept = [(dataset_id, fix) for dataset_id, fix in code_fixes.items() if dataset_id in surviving]
    kept.sort(key=lambda item: code_fix_regions[item[0]].sort_key)

    line_count = len(full_original_code.splitlines())
    for dataset_id, _ in kept:
        region = code_fix_regions[dataset_id]
        if not (1 <= region.start_line <= line_count and 1 <= region.end_line <= line_count):
            raise ValueError(f"Line numbers out of bounds: {region.start_line}-{region.end_line}")
    _refuse_overlaps([code_fix_regions[dataset_id] for dataset_id, _ in kept])

    current_code = full_original_code
    for dataset_id, fix in reversed(kept):
        region = code_fix_regions[dataset_id]
        lines = current_code.splitlines(keepends=True)
        prefix = lines[region.start_line - 1][: region.start_column]
        suffix = lines[region.end_line - 1][region.end_column :]
        new_lines = _fix_lines(fix)
        if prefix.strip() == "" and len(new_lines) > 1:
            replacement = [prefix + line for line in new_lines]
        else:
            replacement = [prefix + new_lines[0]] + new_lines[1:]
        replacement[-1] += suffix
        current_code = "".join(lines[: region.start_line - 1] + replacement + lines[region.end_line :])
    return current_code


def verify_code(code_str: str) -> tuple[int, str, str]:
    """Run pyflakes over ``code_str``; give (message count, errors, warnings)."""
    warnings = io.StringIO()
    errors = io.StringIO()
    reporter = pyflakes.reporter.Reporter(warnings, errors)
    message_count = pyflakes.api.check(code_str, "<code string>", reporter)
    return message_count, errors.getvalue(), warnings.getvalue()
