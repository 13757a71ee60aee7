"""The one writer of condition strings: every clause the system builds goes through here.

A condition is clauses joined by " and "; a clause is an optional "not ", a backquoted column name,
one blank, an operator, one blank and a value. Numbers and booleans are written bare; every other
value is a single-quoted literal in which a backslash precedes each backslash and each single quote,
so a value can never end its literal early or smuggle in another clause.

Column names differ by dialect. The native grammar (what every dataset parses, see ``conditions``)
reads a backslash before a backquote or a backslash inside a name; Spark SQL doubles the backquote.
"""

from __future__ import annotations

import math
import numbers
from enum import Enum
from typing import Any, Iterable, Optional

import numpy as np

OPERATORS = ("==", "!=", "<", "<=", ">", ">=")


class Dialect(Enum):
    NATIVE = "native"
    SPARK_SQL = "spark_sql"


def quote_name(name: Any, dialect: Dialect = Dialect.NATIVE) -> str:
    """The column name between backquotes, its own backquotes escaped so it stays one name."""
    text = str(name)
    if not text:
        raise ValueError("A condition cannot name a column with an empty name")
    if dialect is Dialect.SPARK_SQL:
        return "`" + text.replace("`", "``") + "`"
    return "`" + text.replace("\\", "\\\\").replace("`", "\\`") + "`"


def quote_text(value: Any) -> str:
    """The text form of ``value`` as a single-quoted literal with backslash escapes."""
    return "'" + str(value).replace("\\", "\\\\").replace("'", "\\'") + "'"


def is_bare_number(value: Any) -> bool:
    """Whether ``value`` is written bare: an integer, a floating-point number or a boolean."""
    return isinstance(value, (bool, np.bool_, numbers.Integral, numbers.Real)) and not isinstance(value, str)


def format_value(value: Any, dialect: Dialect = Dialect.NATIVE) -> str:
    """A value as it stands in a clause.

    Booleans are True/False, integers decimal, floating-point numbers in the shortest form that reads
    back to the same value with a decimal point or an exponent (30.0, 0.1, 1e-05); anything else is
    its text form, quoted.
    """
    if isinstance(value, (bool, np.bool_)):
        return "True" if value else "False"
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        number = float(value)
        if not math.isfinite(number) and dialect is Dialect.SPARK_SQL:
            raise ValueError(f"Spark SQL has no literal for the number {number!r}")
        return repr(number)
    return quote_text(value)


def clause(name: Any, op: str, value: Any, *, negated: bool = False, dialect: Dialect = Dialect.NATIVE) -> str:
    """One clause: [not ]`name` op value."""
    if op not in OPERATORS:
        raise ValueError(f"Unknown comparison operator {op!r}; expected one of {', '.join(OPERATORS)}")
    text = f"{quote_name(name, dialect)} {op} {format_value(value, dialect)}"
    return "not " + text if negated else text


def conjunction(parts: Iterable[Optional[str]]) -> str:
    """The non-empty conditions of ``parts`` joined by " and "; the empty text when there are none."""
    return " and ".join(part for part in parts if part)


def extend(condition: Optional[str], new_clause: str) -> str:
    """A parent's condition narrowed by one more clause (the clause alone under an empty condition)."""
    return conjunction((condition, new_clause))
