"""Checks that every agent applies to the code a model proposes, before accepting it."""

from __future__ import annotations

import ast
import re
from collections import Counter
from collections.abc import Iterator
from contextlib import contextmanager

import pyflakes.checker
import pyflakes.messages

from pydantic import ValidationError

from ovix_vantrel.agent.failures import ReplyFailure, _tries, named_reply_failure
from ovix_vantrel.agent.runtime import ModelRetry, UnexpectedModelBehavior, capture_run_messages
from ovix_vantrel.engine.utils.code_utils import verify_code
from ovix_vantrel.validation import validation_failure_text

GAVE_UP_MESSAGE = "Agent failed to produce valid Python code after multiple attempts."
MALFORMED_REPLY_MESSAGE = "The model's reply did not have the expected shape after multiple attempts: "
SINGLE_GAVE_UP_MESSAGE = "The model's only reply was no valid Python code: "
SINGLE_MALFORMED_REPLY_MESSAGE = "The model's reply did not have the expected shape: "
RETRY_SUFFIX = ". Please fix the Python syntax and try again."
FIXES_BROKE_THE_SCRIPT = "The code fix(es) led to errors in the code: "
LAST_REPLY = " Its last reply: "
REFUSED_MESSAGE = "The model's code fix was refused"
NO_CHANGE = "The model proposed no change to "


class RefusedFix(ModelRetry):
    """A fix that is valid Python but cannot be used; once the retries are spent, `failure` is what the
    action's failure says, not that the code was invalid."""

    def __init__(self, message: str, failure: str | None = None) -> None:
        super().__init__(message)
        self.failure = failure

    def failure_text(self, attempts: str) -> str:
        if self.failure is not None:
            return self.failure + attempts
        return f"{REFUSED_MESSAGE}{attempts}: {self.message}"


def same_code(fix: str, original: str) -> bool:
    """The fix does what the original does: the same statements, however they are spaced or wrapped."""
    try:
        return ast.dump(ast.parse(fix.strip())) == ast.dump(ast.parse(original.strip()))
    except SyntaxError:
        return " ".join(fix.split()) == " ".join(original.split())


def lines_text(lines: list[int]) -> str:
    if len(lines) == 1:
        return f"line {lines[0]}"
    return "lines " + ", ".join(str(line) for line in lines[:-1]) + f" and {lines[-1]}"


def no_change_refusal(lines: list[int]) -> RefusedFix:
    """The model gave the code back as it was: the test would fail as before."""
    where = lines_text(sorted(set(lines)))
    return RefusedFix(f"{NO_CHANGE}{where}: the code fix is the original code, which the test failed on. "
                      "Change the code so that the issue the test found is fixed.", failure=f"{NO_CHANGE}{where}")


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


def _undefined_names(tree: ast.AST) -> set[str]:
    checker = pyflakes.checker.Checker(tree, filename="<script>")
    return {message.message_args[0] for message in checker.messages
            if isinstance(message, pyflakes.messages.UndefinedName)}


def _assigned_columns(tree: ast.AST) -> Counter:
    """The columns the script's `assign` calls make, by name, as often as it makes them."""
    return Counter(keyword.arg for node in ast.walk(tree)
                   if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "assign"
                   for keyword in node.keywords if keyword.arg is not None)


def _read_columns(tree: ast.AST) -> set[str]:
    """The names the script reads as columns: texts (`frame["name"]`, `columns=["name"]`) and attributes."""
    found: set[str] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            found.add(node.value)
        elif isinstance(node, ast.Attribute):
            found.add(node.attr)
    return found


def _names_text(names: list[str]) -> str:
    shown = ", ".join(f"`{name}`" for name in names[:8])
    return shown + (f" and {len(names) - 8} more" if len(names) > 8 else "")


def require_names_kept(original: str, fixed: str) -> None:
    """The fixed script, compiled and its names resolved, reads no name the original defined and the fix
    took away or a fix brought in undefined, and no column the fix no longer makes: a script that only
    parses may still fail on its first run of the changed line, or of any line after it."""
    try:
        before, after = ast.parse(original), ast.parse(fixed)
        compile(after, "<script>", "exec")
    except (SyntaxError, ValueError):
        return  # a script that does not parse is the syntax check's to name
    undefined = sorted(_undefined_names(after) - _undefined_names(before))
    if undefined:
        raise RefusedFix(f"After the code fix the script uses {_names_text(undefined)}, which nothing defines: "
                         "keep every name the rest of the script reads, and call only what the script defines "
                         "or imports.",
                         failure=f"{REFUSED_MESSAGE}: after it the script uses {_names_text(undefined)}, "
                                 "which nothing defines")
    removed = _assigned_columns(before) - _assigned_columns(after)
    read = _read_columns(after)
    dropped = sorted(column for column in removed if column in read)
    if dropped:
        raise RefusedFix(f"The code fix no longer makes the column(s) {_names_text(dropped)}, which the rest of the "
                         "script reads: keep every column the script goes on to use.",
                         failure=f"{REFUSED_MESSAGE}: it no longer makes the column(s) {_names_text(dropped)}, "
                                 "which the rest of the script reads")


def require_non_empty(code: str, what: str) -> None:
    # An empty fix leaves the text after the region with no line to stand on: the model is
    # asked for the replacement instead of failing the whole query.
    if not code.strip():
        raise RefusedFix(f"The code fix{what} is empty. Please give the complete replacement code "
                         "for the code snippet and try again.")


class MalformedReplyError(ReplyFailure):
    """The model's last reply did not fit the record the agent asked for (a field missing or of
    the wrong type), so there was no code to check at all."""


def malformed_reply(error: BaseException, messages: list | None) -> MalformedReplyError | None:
    """A run that gave up on a reply that did not fit its record, named by the faulty fields; None for any
    other end."""
    cause = error.__cause__
    if not isinstance(cause, ValidationError):
        return None
    lead = MALFORMED_REPLY_MESSAGE if messages is None or _replies(messages) > 1 else SINGLE_MALFORMED_REPLY_MESSAGE
    return MalformedReplyError(lead + validation_failure_text(cause))


# A fence at least as long as the one that opened it closes the block: a model that copies a prompt's longer fence
# keeps the backticks of its code.
FENCED = re.compile(r"(`{3,})[ \t]*(?:python|py|python3)?[ \t]*\n(.*?)\n?[ \t]*\1`*", re.S | re.I)


def without_fence(code: str) -> str:
    """The code of a reply that wraps it in a fenced block, with prose around it or not; other
    text as it is, and so is code that parses as it stands (a fence inside one of its strings is its own)."""
    try:
        ast.parse(code)
        return code
    except (SyntaxError, ValueError):
        pass
    found = FENCED.search(code)
    return found.group(2) if found else code


def _replies(messages: list | None) -> int:
    return sum(1 for message in messages or () if type(message).__name__ == "ModelResponse")


def _attempts(messages: list | None) -> str:
    return _tries(_replies(messages))


@contextmanager
def giving_up_as(error_class: type[Exception], messages: list | None = None) -> Iterator[None]:
    """The runtime giving up on a query (retries used up, or a misbehaving model) becomes the
    agent's own error; every other failure passes unchanged. A last reply that did not fit the
    output record is reported as such, naming its faulty fields, not as invalid code. With the
    run's `messages`, a query that gave up after its first reply says so, not "multiple attempts"."""
    try:
        yield
    except UnexpectedModelBehavior as error:
        # A reply of another kind than the one asked for is named for what it was, not judged as code.
        named = named_reply_failure(error, messages)
        if named is not None:
            raise named from error
        malformed = malformed_reply(error, messages)
        if malformed is not None:
            raise malformed from error
        several = messages is None or _replies(messages) > 1
        cause = error.__cause__
        if isinstance(cause, RefusedFix):
            raise error_class(cause.failure_text(_attempts(messages) if several else "")) from error
        if several:
            # The reason of the last refusal stays with the failure: what was wrong is what to mend.
            reason = LAST_REPLY + cause.message.removesuffix(RETRY_SUFFIX) if isinstance(cause, ModelRetry) else ""
            raise error_class(GAVE_UP_MESSAGE + reason) from error
        if not isinstance(error.__cause__, ModelRetry) and not error.message.startswith("Exceeded maximum"):
            raise  # a reply that could not be read at all held no code to judge
        reason = error.__cause__.message if isinstance(error.__cause__, ModelRetry) else error.message
        raise error_class(f"{SINGLE_GAVE_UP_MESSAGE}{reason}") from error


class RefusedReplyError(ReplyFailure):
    """Every reply the model gave was refused for the reason the message names."""


@contextmanager
def replies_named() -> Iterator[None]:
    """A run that gave up on its replies fails naming what came instead of the structured reply (a reply
    cut at the token limit, prose, nothing), the fields its last reply got wrong, or why that reply was
    refused; any other failure passes unchanged."""
    with capture_run_messages() as messages:
        try:
            yield
        except UnexpectedModelBehavior as error:
            named = named_reply_failure(error, messages) or malformed_reply(error, messages)
            if named is None and isinstance(error.__cause__, RefusedFix):
                named = RefusedReplyError(error.__cause__.failure_text(_attempts(messages)))
            if named is None:
                raise
            raise named from error
