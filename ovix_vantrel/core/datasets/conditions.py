"""Condition strings: the row filters that segment trees, pipelines and users write.

A condition is one or more clauses joined by " and "; a clause is an optional "not ", a backquoted
column name, a comparison operator and a value (a number, True/False, or a quoted text in which a
backslash escapes the quote character or another backslash). Conditions are parsed, never handed
to an expression evaluator, so a condition can only compare columns with literals.

Segment names are conditions too: a range "1.5 < `x` <= 3.0" stands for its two bounds, and a
membership "`c` in [1, 2]" for the column equalling one of the values ("not" denies it, so a
missing value satisfies "not `c` in [...]" as it satisfies "!="), and "all", the rule of the segment
of every row, has no clause at all.
"""

from __future__ import annotations

import math
import operator
from dataclasses import dataclass, replace
from functools import lru_cache
from typing import Any, Callable, Optional, Tuple

import numpy as np
import pandas as pd

from ovix_vantrel.core.datasets import _condition_kernels as kernels

OPERATORS = ("==", "!=", "<", "<=", ">", ">=")
_PY_OPERATORS: Tuple[Callable[[Any, Any], bool], ...] = (
    operator.eq,
    operator.ne,
    operator.lt,
    operator.le,
    operator.gt,
    operator.ge,
)
_NE = OPERATORS.index("!=")
_EQ = OPERATORS.index("==")
# A membership's operator: the column equals one of the values of the clause's tuple.
OP_IN = kernels.OP_IN


@dataclass(frozen=True)
class Clause:
    negated: bool
    column: str
    op: int  # index into OPERATORS, or OP_IN
    value: Any  # int, float, bool or str; a tuple of them for OP_IN

    def members(self) -> Tuple["Clause", ...]:
        """A membership's equalities, one per listed value."""
        return tuple(Clause(False, self.column, _EQ, value) for value in self.value)


def parse_condition(condition: str) -> Tuple[Clause, ...]:
    """The clauses of a condition; anything outside the grammar raises ValueError showing the
    condition, and a condition that is not text raises TypeError."""
    require_condition_text(condition)
    return _parsed(condition)


def require_condition_text(condition: Any, argument: str = "condition") -> None:
    """TypeError naming ``argument`` unless ``condition`` is text."""
    if not isinstance(condition, str):
        raise TypeError(f"{argument}: expected a condition string (str), got {type(condition).__name__}")


# How many bytes of UTF-8 of a condition or rule a message quotes, as the native parser does.
_SHOWN_BYTES = 200


def _quoted(condition: str) -> str:
    """The condition between double quotes as messages show it: lone surrogates (no UTF-8 form)
    and NUL (which ends a message passed on as C text) escaped, and a long one cut after whole
    characters, as the native parser does."""
    size = 0
    for index, character in enumerate(condition):
        size += len(character.encode("utf-8", "surrogatepass"))
        if size > _SHOWN_BYTES:
            return f'"{_escaped(condition[:index])}..." ({len(condition)} characters)'
    return f'"{_escaped(condition)}"'


def _escaped(text: str) -> str:
    return text.encode("utf-8", "backslashreplace").decode("utf-8").replace("\x00", "\\x00")


# How many characters of a column name or a text value a message shows (the native parser shows as
# many bytes).
_SHOWN_NAME_CHARACTERS = 80


def shown_name(name: Any) -> str:
    """A column name or text value between double quotes as messages show it: escaped as a
    condition is, and a long one cut after its first characters, with its length."""
    text = str(name)
    if len(text) > _SHOWN_NAME_CHARACTERS:
        return f'"{_escaped(text[:_SHOWN_NAME_CHARACTERS])}..." ({len(text)} characters)'
    return f'"{_escaped(text)}"'


def _shown_literal(value: Any) -> str:
    return shown_name(value) if isinstance(value, str) else repr(value)


def _require_unicode(text: str, kind: str) -> None:
    """ValueError quoting the text when it has no UTF-8 form (a lone surrogate), which the native
    parser cannot take."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(
            f"Invalid {kind} {_quoted(text)}: text that is not valid Unicode (a lone surrogate) at position {error.start}"
        ) from None


@lru_cache(maxsize=1024)
def _parsed(condition: str) -> Tuple[Clause, ...]:
    _require_unicode(condition, "condition")
    clauses = []
    for negated, column, op, kind, literal, items in kernels.parse(condition):
        try:
            if op == OP_IN:
                value: Any = tuple(_literal_value(item_kind, item) for item_kind, item in items)
            else:
                value = _literal_value(kind, literal)
        except ValueError as error:  # an integer longer than the interpreter converts
            raise ValueError(f"Invalid condition {_quoted(condition)}: {error}") from None
        clauses.append(Clause(bool(negated), column, op, value))
    return tuple(clauses)


def _literal_value(kind: int, literal: str) -> Any:
    if kind == kernels.KIND_TEXT:
        return literal
    if kind == kernels.KIND_BOOL:
        return literal == "True"
    if kind == kernels.KIND_INT:
        return int(literal)
    return float(literal)


def condition_mask(frame: pd.DataFrame, condition: str) -> np.ndarray:
    """One boolean per row of ``frame``: whether the row satisfies ``condition``."""
    clauses = parse_condition(condition)
    n_rows = len(frame)
    operands = [_clause_operand(frame, clause, condition) for clause in clauses]
    return kernels.conjunction(n_rows, operands)


def _column(frame: pd.DataFrame, name: str, condition: str) -> pd.Series:
    try:
        location = frame.columns.get_loc(name)
    except KeyError:
        location = _label_written_as(frame.columns, name)
        if location is None:
            raise ValueError(f"Unknown column {shown_name(name)} in condition {_quoted(condition)}") from None
    if not isinstance(location, int):
        # A repeated column label: the first occurrence answers, as a label lookup would.
        location = int(np.flatnonzero(np.asarray(frame.columns == name))[0])
    return frame.iloc[:, location]


def _label_written_as(columns: pd.Index, name: str) -> Optional[int]:
    """The position of the first label that is no text but that a condition writes as ``name``: a
    frame made from an array has numbers for labels, which a segment's rule names by their text."""
    for position, label in enumerate(columns):
        if not isinstance(label, str) and str(label) == name:
            return position
    return None


def _clause_operand(frame: pd.DataFrame, clause: Clause, condition: str):
    if clause.op == OP_IN:
        mask = np.zeros(len(frame), dtype=bool)
        for member in clause.members():
            mask |= kernels.conjunction(len(frame), [_clause_operand(frame, member, condition)])
        return kernels.mask_operand(mask, clause.negated)
    column = _column(frame, clause.column, condition)
    dtype = column.dtype
    value = clause.value
    if isinstance(dtype, pd.CategoricalDtype):
        codes = column.cat.codes.to_numpy()
        if clause.op in (_EQ, _NE):
            # Equality with a category is equality of codes; a literal that is no category matches no code.
            categories = column.cat.categories
            position = int(categories.get_indexer([value])[0])
            if position < 0 and isinstance(value, str) and isinstance(categories, pd.IntervalIndex):
                # A bin of pd.cut is written by its text, '(25, 45]', as the clause builder writes an interval.
                named = np.flatnonzero(categories.astype(str) == value)
                position = int(named[0]) if len(named) else -1
            return kernels.int_operand(codes, clause.op, position if position >= 0 else -2, clause.negated)
        return kernels.mask_operand(_coded_mask(codes, column.cat.categories, clause), clause.negated)
    if pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_numeric_dtype(dtype):
        if isinstance(value, str):
            return kernels.mask_operand(_numeric_versus_text(len(column), clause, condition), clause.negated)
        if type(value) is int:
            return _integer_literal_operand(column, clause)
        numbers = _as_numbers(column)
        return kernels.float_operand(numbers.astype(np.float64, copy=False), clause.op, float(value), clause.negated)
    if pd.api.types.is_datetime64_any_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype):
        return kernels.mask_operand(_timelike_mask(column, clause, condition), clause.negated)
    if isinstance(value, str) and dtype == object:
        return kernels.mask_operand(_text_mask(column.to_numpy(), clause), clause.negated)
    codes, uniques = pd.factorize(column, use_na_sentinel=True)
    if isinstance(dtype, pd.PeriodDtype) and isinstance(value, str):
        # A clause names a period by its text ('2013Q1', as the clause builder writes it): it is read back as a
        # period of the column's frequency, which then compares with the column's own, in time order.
        try:
            clause = replace(clause, value=pd.Period(value, freq=dtype.freq))
        except (TypeError, ValueError):
            pass  # text that is no period matches none of them
    return kernels.mask_operand(_coded_mask(codes, uniques, clause), clause.negated)


def _text_mask(values: np.ndarray, clause: Clause) -> np.ndarray:
    """Text cells are compared natively; the rare cells of other kinds go through their distinct values."""
    mask, positions = kernels.compare_text_objects(values, clause.op, clause.value)
    if len(positions):
        codes, uniques = pd.factorize(values[positions], use_na_sentinel=True)
        mask[positions] = _coded_mask(codes, uniques, clause)
    return mask


_INT64 = (-(2**63), 2**63 - 1)
_UINT64 = (0, 2**64 - 1)


def _integer_literal_operand(column: pd.Series, clause: Clause):
    """An integer literal compared exactly with every kind of number, as pandas does: integer
    columns (uint64 and nullable ones included) by their integers, floats by the float bounds
    that enclose the literal; a literal outside a column's range decides the clause alone."""
    if isinstance(column.array, pd.arrays.IntegerArray):
        missing = column.isna().to_numpy()
        data = column.to_numpy(dtype=column.dtype.numpy_dtype, na_value=0)
        return kernels.mask_operand(_masked_integer_mask(data, missing, clause), clause.negated)
    numbers = _as_numbers(column)
    if numbers.dtype.kind in "iu":
        low, high = _UINT64 if numbers.dtype == np.uint64 else _INT64
        if clause.value < low or clause.value > high:
            return kernels.mask_operand(_beyond_range(len(numbers), clause), clause.negated)
        make = kernels.uint_operand if numbers.dtype == np.uint64 else kernels.int_operand
        return make(numbers, clause.op, clause.value, clause.negated)
    op, bound = _float_bound(clause.op, clause.value)
    if op is None:
        return kernels.mask_operand(np.full(len(numbers), clause.op == _NE, dtype=bool), clause.negated)
    return kernels.float_operand(numbers.astype(np.float64, copy=False), op, bound, clause.negated)


def _beyond_range(n_rows: int, clause: Clause) -> np.ndarray:
    """The clause on a column every value of which lies below (literal above the range) or
    above (literal below it) the literal."""
    literal_above = clause.value > 0
    holds = {_EQ: False, _NE: True}.get(clause.op)
    if holds is None:
        holds = (OPERATORS[clause.op] in ("<", "<=")) == literal_above
    return np.full(n_rows, holds, dtype=bool)


def _masked_integer_mask(data: np.ndarray, missing: np.ndarray, clause: Clause) -> np.ndarray:
    """A nullable integer column: its integers compared exactly; a missing value satisfies only "!="."""
    low, high = (int(np.iinfo(data.dtype).min), int(np.iinfo(data.dtype).max))
    if low <= clause.value <= high:
        mask = np.asarray(_PY_OPERATORS[clause.op](data, data.dtype.type(clause.value)), dtype=bool)
    else:
        mask = _beyond_range(len(data), clause)
    mask[missing] = clause.op == _NE
    return mask


_FLOAT_MAX = float(np.finfo(np.float64).max)


def _float_bound(op: int, literal: int) -> Tuple[Any, float]:
    """An operator and a float64 bound that select the same floats as ``op`` with the integer
    ``literal``; (None, nan) when no float equals the literal (then "==" holds nowhere and
    "!=" everywhere)."""
    try:
        nearest = float(literal)
    except OverflowError:
        nearest = math.inf if literal > 0 else -math.inf
    if nearest == literal:  # Python compares a float with an int exactly
        return op, nearest
    if op in (_EQ, _NE):
        return None, math.nan
    # The literal lies strictly between two neighbouring floats below and above it.
    if math.isinf(nearest):
        below, above = (_FLOAT_MAX, math.inf) if literal > 0 else (-math.inf, -_FLOAT_MAX)
    elif nearest < literal:
        below, above = nearest, math.nextafter(nearest, math.inf)
    else:
        below, above = math.nextafter(nearest, -math.inf), nearest
    symbol = OPERATORS[op]
    if symbol in ("<", "<="):
        return OPERATORS.index("<="), below
    return OPERATORS.index(">="), above


def _as_numbers(column: pd.Series) -> np.ndarray:
    dtype = column.dtype
    if isinstance(dtype, pd.api.extensions.ExtensionDtype):
        # Nullable numbers: a missing value compares like NaN.
        return column.to_numpy(dtype=np.float64, na_value=np.nan)
    values = column.to_numpy()
    if _is_uint64(values.dtype):
        return values.astype(np.uint64, copy=False)
    if values.dtype.kind in "iu" and values.dtype.itemsize <= 8:
        return values.astype(np.int64, copy=False)
    return values.astype(np.float64, copy=False)


def _is_uint64(dtype: np.dtype) -> bool:
    """Whether a numpy dtype holds unsigned 64-bit integers, in either byte order (``>u8`` is not
    ``np.uint64`` on a little-endian machine, yet its values reach 2**64 - 1 as well)."""
    return dtype.kind == "u" and dtype.itemsize == 8


def _numeric_versus_text(n_rows: int, clause: Clause, condition: str) -> np.ndarray:
    if clause.op in (_EQ, _NE):
        return np.full(n_rows, clause.op == _NE, dtype=bool)
    raise ValueError(
        f"Column {shown_name(clause.column)} holds numbers and cannot be ordered against the text "
        f"{shown_name(clause.value)} in condition {_quoted(condition)}"
    )


def _coded_mask(codes: np.ndarray, uniques, clause: Clause) -> np.ndarray:
    """Compares each distinct value once and spreads the answers over the rows by their codes."""
    compare = _PY_OPERATORS[clause.op]
    table = np.empty(len(uniques) + 1, dtype=bool)
    for position, unique in enumerate(uniques):
        try:
            table[position] = bool(compare(unique, clause.value))
        except TypeError:
            # Values that cannot be ordered against the literal are never inside the range.
            table[position] = clause.op == _NE
    table[-1] = clause.op == _NE  # missing values equal nothing
    return table[np.asarray(codes, dtype=np.int64)]


def _timelike_mask(column: pd.Series, clause: Clause, condition: str) -> np.ndarray:
    value = clause.value
    try:
        if isinstance(value, str):
            value = pd.Timestamp(value) if pd.api.types.is_datetime64_any_dtype(column.dtype) else pd.Timedelta(value)
        zone = getattr(column.dtype, "tz", None)
        if zone is not None and isinstance(value, pd.Timestamp) and value.tzinfo is None:
            # A date written without a zone means that date in the column's own zone.
            try:
                value = value.tz_localize(zone)
            except Exception as error:  # the zone library's own errors for a skipped or repeated hour
                shown = _shown_literal(clause.value)
                raise ValueError(f"{shown} is no single time in the zone {zone}: {error}") from None
        result = _PY_OPERATORS[clause.op](column, value)
    except (TypeError, ValueError) as error:
        raise ValueError(
            f"Cannot compare column {shown_name(clause.column)} with {_shown_literal(clause.value)} in condition "
            f"{_quoted(condition)}: {error}"
        ) from None
    return np.asarray(result, dtype=bool)


# ------------------------------------------------------------------ row rules
#
# A rule is an expression over a row: column names (plain or backquoted), numbers, texts,
# True/False, comparisons (chains included), + - * /, and/or/not and parentheses. It is parsed by
# the native grammar and evaluated there as a mask, by rules of its own that the conditions share
# (the README states them): integer arithmetic on columns of every width is signed 64-bit and wraps
# around; division and arithmetic with a float are done in doubles (float32 columns included);
# arithmetic on integer constants alone is exact (up to 128 bits); integers compare exactly with
# integers, an integer constant with a float by its exact value, and an integer column or result
# with a float as the nearest double; a missing value compares false (and unequal), and "not"
# turns that into true. Calls, attributes, subscripts, @ names and dunder names are refused with
# ValueError quoting the rule, and so is integer arithmetic that meets an integer beyond the signed
# 64-bit range (a constant, or a value of an unsigned 64-bit column), which it could only wrap or round.

# The comparison an operator becomes when its sides swap: 'a' < x is x > 'a'.
_MIRRORED = (0, 1, 4, 5, 2, 3)


def parse_rule(rule: str) -> Tuple[tuple, ...]:
    """The nodes of a rule, children first; ValueError quoting the rule outside the grammar."""
    if not isinstance(rule, str):
        raise ValueError(f"rule must be a str, got {type(rule).__name__}")
    return _parsed_rule(rule)


@lru_cache(maxsize=1024)
def _parsed_rule(rule: str) -> Tuple[tuple, ...]:
    _require_unicode(rule, "rule")
    return tuple(kernels.parse_rule(rule))


def rule_mask(frame: pd.DataFrame, rule: str) -> np.ndarray:
    """One boolean per row of ``frame``: whether the row satisfies ``rule``."""
    nodes = parse_rule(rule)
    n_rows = len(frame)
    leaves: dict = {"i": [], "f": [], "m": [], "u": [], "missing": []}
    for index, node in enumerate(nodes):
        if node[0] == kernels.RULE_COMPARE:
            clause = _text_clause(nodes, node, rule)
            if clause is not None:
                # Text comparisons go through the condition machinery; the native pass takes their masks.
                leaves["m"].append((index, kernels.conjunction(n_rows, [_clause_operand(frame, clause, rule)])))
        elif node[0] == kernels.RULE_COLUMN:
            leaf = _rule_leaf(_column(frame, node[4], rule))
            if leaf is not None:
                kind, values, missing = leaf
                leaves[kind].append((index, values))
                if missing is not None:
                    leaves["missing"].append((index, missing))
    try:
        return kernels.evaluate_rule(
            nodes, n_rows, leaves["i"], leaves["f"], leaves["m"], leaves["u"], leaves["missing"]
        )
    except ValueError as error:
        raise ValueError(f"Invalid rule {_quoted(rule)}: {error}") from None


def _text_clause(nodes: Tuple[tuple, ...], node: tuple, rule: str) -> Any:
    op, left, right = node[1], nodes[node[2]], nodes[node[3]]
    if left[0] != kernels.RULE_TEXT and right[0] != kernels.RULE_TEXT:
        return None
    if left[0] == kernels.RULE_COLUMN and right[0] == kernels.RULE_TEXT:
        return Clause(False, left[4], op, right[4])
    if right[0] == kernels.RULE_COLUMN and left[0] == kernels.RULE_TEXT:
        return Clause(False, right[4], _MIRRORED[op], left[4])
    raise ValueError(f"Invalid rule {_quoted(rule)}: a text can only be compared with a column")


def _rule_leaf(column: pd.Series) -> Any:
    """("i" | "f" | "m" | "u", values, missing rows or None) of a column the native pass can compute
    with; None for others. Nullable integers and truth values keep their integers, with the rows
    that miss one; nullable floats hold NaN there."""
    dtype = column.dtype
    if isinstance(dtype, np.dtype):
        if dtype.kind == "b":
            return "m", column.to_numpy(), None
        if dtype.kind in "iu":
            return ("u" if _is_uint64(dtype) else "i"), column.to_numpy(), None
        if dtype.kind == "f":
            return "f", column.to_numpy(), None
        return None
    if pd.api.types.is_complex_dtype(dtype) or not (
        pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_numeric_dtype(dtype)
    ):
        return None
    if not (pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_integer_dtype(dtype)):
        return "f", column.to_numpy(dtype=np.float64, na_value=np.nan), None
    missing = column.isna().to_numpy(dtype=bool)
    if not missing.any():
        missing = None
    if pd.api.types.is_bool_dtype(dtype):
        # A missing truth value is false where the column stands alone as a condition.
        return "m", column.to_numpy(dtype=bool, na_value=False), missing
    if pd.api.types.is_unsigned_integer_dtype(dtype):
        return "u", column.to_numpy(dtype=np.uint64, na_value=0), missing
    return "i", column.to_numpy(dtype=np.int64, na_value=0), missing
