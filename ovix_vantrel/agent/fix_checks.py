"""Checks that every agent applies to the code a model proposes, before accepting it."""

from __future__ import annotations

import ast
from collections.abc import Iterator
from contextlib import contextmanager

from ovix_vantrel.agent.runtime import ModelRetry, UnexpectedModelBehavior
from ovix_vantrel.engine.utils.code_utils import verify_code

GAVE_UP_MESSAGE = "Agent failed to produce valid Python code after multiple attempts."
RETRY_SUFFIX = ". Please fix the Python syntax and try again."
FIXES_BROKE_THE_SCRIPT = "The code fix(es) led to errors in the code: "


def syntax_error_line(error: SyntaxError) -> str:
    return str(error.lineno) if error.lineno else "unknown"


def require_parsable(code: str) -> None:
    """The fix must parse on its own; the parser's complaint goes back to the model."""
    try:
        ast.parse(code)
    except SyntaxError as error:
        raise ModelRetry(f"Syntax error on line {syntax_error_line(error)}: {error.msg}{RETRY_SUFFIX}") from error


def require_clean_script(script: str, lead: str, tail: str) -> None:
    """The script with the fix written in must have no error; warnings (unused or undefined
    names) never reject a fix."""
    _message_count, errors, _warnings = verify_code(script)
    if errors:
        raise ModelRetry(f"{lead}{errors}{tail}")


def require_non_empty(code: str, what: str) -> None:
    # An empty fix leaves the text after the region with no line to stand on: the model is
    # asked for the replacement instead of failing the whole query.
    if not code.strip():
        raise ModelRetry(f"The code fix{what} is empty. Please give the complete replacement code "
                         "for the code snippet and try again.")


@contextmanager
def giving_up_as(error_class: type[Exception]) -> Iterator[None]:
    """The runtime giving up on a query (retries used up, or a misbehaving model) becomes the
    agent's own error; every other failure passes unchanged."""
    try:
        yield
    except UnexpectedModelBehavior as error:
        raise error_class(GAVE_UP_MESSAGE) from error
