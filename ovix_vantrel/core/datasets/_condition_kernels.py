"""Parsing and mask building of condition strings (typed entry points of the row loops)."""

from __future__ import annotations

import re
from typing import List, Tuple

import numpy as np

KIND_INT, KIND_FLOAT, KIND_BOOL, KIND_TEXT = 0, 1, 2, 3
_OPS = ("==", "!=", "<", "<=", ">", ">=")
_NUMBER = re.compile(r"[+-]?(?:(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?|inf|nan)")
_OPERATOR = re.compile(r"==|!=|<=|>=|<|>")
_BLANKS = " \t"


def _fail(condition: str, reason: str, position: int):
    raise ValueError(f'Invalid condition "{condition}": {reason} at position {position}')


def _skip_blanks(text: str, pos: int) -> int:
    while pos < len(text) and text[pos] in _BLANKS:
        pos += 1
    return pos


def _quoted(text: str, pos: int, quote: str) -> Tuple[str, int]:
    """Reads a quoted run starting after its opening quote; a backslash escapes the quote or itself."""
    out = []
    while pos < len(text):
        char = text[pos]
        if char == "\\" and pos + 1 < len(text) and text[pos + 1] in (quote, "\\"):
            out.append(text[pos + 1])
            pos += 2
        elif char == quote:
            return "".join(out), pos + 1
        else:
            out.append(char)
            pos += 1
    _fail(text, f"missing closing {quote}", pos)


def parse(condition: str) -> List[Tuple[bool, str, int, int, str]]:
    text = condition
    pos = _skip_blanks(text, 0)
    clauses = []
    while True:
        negated = False
        if text.startswith("not", pos) and pos + 3 < len(text) and text[pos + 3] in _BLANKS:
            negated = True
            pos = _skip_blanks(text, pos + 3)
        if pos >= len(text) or text[pos] != "`":
            _fail(text, "expected a backquoted column name", pos)
        column, pos = _quoted(text, pos + 1, "`")
        if column == "":
            _fail(text, "empty column name", pos)
        pos = _skip_blanks(text, pos)
        match = _OPERATOR.match(text, pos)
        if match is None:
            _fail(text, "expected one of == != < <= > >=", pos)
        op = _OPS.index(match.group())
        pos = _skip_blanks(text, match.end())
        if pos < len(text) and text[pos] in "'\"":
            literal, pos = _quoted(text, pos + 1, text[pos])
            kind = KIND_TEXT
        else:
            end = pos
            while end < len(text) and text[end] not in _BLANKS:
                end += 1
            word = text[pos:end]
            if word in ("True", "False"):
                kind = KIND_BOOL
            elif _NUMBER.fullmatch(word):
                kind = KIND_FLOAT if any(c in word for c in ".eEn") else KIND_INT
            else:
                _fail(text, "expected a number, True, False or a quoted text", pos)
            literal, pos = word, end
        clauses.append((negated, column, op, kind, literal))
        after_value = pos
        pos = _skip_blanks(text, pos)
        if pos >= len(text):
            return clauses
        if pos == after_value or not text.startswith("and", pos) or pos + 3 >= len(text) or text[pos + 3] not in _BLANKS:
            _fail(text, 'expected " and " between clauses', pos)
        pos = _skip_blanks(text, pos + 3)


def float_operand(values: np.ndarray, op: int, rhs: float, negated: bool):
    return ("f64", values, op, rhs, negated)


def int_operand(values: np.ndarray, op: int, rhs: int, negated: bool):
    return ("i64", values, op, rhs, negated)


def mask_operand(mask: np.ndarray, negated: bool):
    return ("mask", mask, 0, 0, negated)


_COMPARE = (np.equal, np.not_equal, np.less, np.less_equal, np.greater, np.greater_equal)


def conjunction(n_rows: int, operands) -> np.ndarray:
    result = np.ones(n_rows, dtype=bool)
    for kind, values, op, rhs, negated in operands:
        clause = values if kind == "mask" else _COMPARE[op](values, rhs)
        result &= ~clause if negated else clause
    return result
