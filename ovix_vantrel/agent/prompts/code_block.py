"""Code as a prompt gives it to a model: exactly as the file holds it, in a block its own text cannot end."""

from __future__ import annotations

import re

_BACKTICK_RUNS = re.compile(r"`+")


def code_block(code: str, language: str = "python") -> str:
    """`code` in a fenced block, unescaped, whose fence is longer than any run of backticks in it: a
    comparison keeps its `>` and a string its `&`, and no text in the code (a markup tag, a fence of its
    own) can close the block early."""
    longest = max((len(run) for run in _BACKTICK_RUNS.findall(code)), default=0)
    fence = "`" * max(3, longest + 1)
    return f"{fence}{language}\n{code}\n{fence}"
