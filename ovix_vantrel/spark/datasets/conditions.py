"""Condition strings over Spark frames.

A condition is parsed by the library's own grammar and turned into a Spark column expression; it is
never handed to Spark as SQL text, so a condition can only compare columns with literals. Clauses
answer as the pandas datasets answer them: a missing value (null, or NaN in a floating column)
equals nothing, so it satisfies "!=" and no other comparison, and "not" negates that two-valued
answer. A filter over a Spark frame therefore keeps the same rows as the pandas filter of the same
data.
"""

from __future__ import annotations

import operator
from functools import reduce

import numpy as np
import pandas as pd
from pyspark.sql import Column, DataFrame
from pyspark.sql import functions as F
from pyspark.sql import types as T

from ovix_vantrel.core.datasets.clauses import Dialect, quote_name
from ovix_vantrel.core.datasets.conditions import (
    _PY_OPERATORS,
    OP_IN,
    OPERATORS,
    Clause,
    _quoted,
    _shown_literal,
    parse_condition,
    shown_name,
)

# Python's comparison operators build Spark column comparisons as well.
_COMPARE = _PY_OPERATORS
_EQ = OPERATORS.index("==")
_NE = OPERATORS.index("!=")
_INT64 = (-(2**63), 2**63)

_FLOATING_TYPES = (T.FloatType, T.DoubleType)
_TIME_TYPES = (T.TimestampType, T.TimestampNTZType, T.DateType)


def column(name: str) -> Column:
    """The top-level column called ``name``, whatever characters the name holds.

    Spark reads a bare dotted name as a field of a struct; a backquoted name with its inner
    backquotes doubled is always the column itself.
    """
    return F.col(quote_name(name, Dialect.SPARK_SQL))


def condition_column(frame: DataFrame, condition: str) -> Column:
    """The boolean column, never null, of the rows of ``frame`` that satisfy ``condition``."""
    clauses = parse_condition(condition)
    types = {}
    for field in frame.schema.fields:
        types.setdefault(field.name, field.dataType)
    operands = [_clause_column(clause, types, condition) for clause in clauses]
    # No clause at all ("all", the rule of the segment of every row): every row.
    return reduce(operator.and_, operands) if operands else F.lit(True)


def filter_rows(frame: DataFrame, condition: str) -> DataFrame:
    """The rows of ``frame`` that satisfy ``condition``, as a lazy frame with the same columns."""
    return frame.filter(condition_column(frame, condition))


def _clause_column(clause: Clause, types: dict, condition: str) -> Column:
    if clause.column not in types:
        raise ValueError(f"Unknown column {shown_name(clause.column)} in condition {_quoted(condition)}")
    data_type = types[clause.column]
    if clause.op == OP_IN:
        members = [_comparison(column(clause.column), data_type, member, condition) for member in clause.members()]
        answer = reduce(operator.or_, members) if members else F.lit(False)
    else:
        answer = _comparison(column(clause.column), data_type, clause, condition)
    return ~answer if clause.negated else answer


def _comparison(values: Column, data_type: T.DataType, clause: Clause, condition: str) -> Column:
    op, literal = clause.op, clause.value
    otherwise = clause.op == _NE  # what a missing value, or a value of another kind, answers
    if isinstance(data_type, (T.NumericType, T.BooleanType)):
        if isinstance(literal, str):
            if op in (_EQ, _NE):
                return F.lit(otherwise)
            raise ValueError(
                f"Column {shown_name(clause.column)} holds numbers and cannot be ordered against the text "
                f"{shown_name(literal)} in condition {_quoted(condition)}"
            )
        if isinstance(data_type, T.BooleanType) and not isinstance(literal, bool):
            values = values.cast("double")
        if isinstance(literal, bool) and not isinstance(data_type, T.BooleanType):
            literal = float(literal)
        elif type(literal) is int and not (_INT64[0] <= literal < _INT64[1]):
            literal = float(literal)
        compared = _COMPARE[op](values, F.lit(literal))
        if isinstance(data_type, _FLOATING_TYPES):
            compared = F.when(F.isnan(values), F.lit(otherwise)).otherwise(compared)
        return F.coalesce(compared, F.lit(otherwise))
    if isinstance(data_type, _TIME_TYPES):
        if not isinstance(literal, str):
            raise ValueError(
                f"Cannot compare column {shown_name(clause.column)} with {_shown_literal(literal)} in condition "
                f"{_quoted(condition)}"
            )
        try:
            moment = pd.Timestamp(literal)
        except (TypeError, ValueError) as error:
            raise ValueError(
                f"Cannot compare column {shown_name(clause.column)} with {_shown_literal(literal)} in condition "
                f"{_quoted(condition)}: {error}"
            ) from None
        return F.coalesce(_COMPARE[op](values, F.lit(moment.to_pydatetime())), F.lit(otherwise))
    if isinstance(data_type, T.StringType):
        if not isinstance(literal, str):
            return F.lit(otherwise)
        return F.coalesce(_COMPARE[op](values, F.lit(literal)), F.lit(otherwise))
    raise ValueError(
        f"Column {shown_name(clause.column)} of type {data_type.simpleString()} cannot be compared in condition "
        f"{_quoted(condition)}"
    )


# The Spark type of a plain Python literal; a literal of another kind is compared as Spark compares it.
_LITERAL_TYPES = ((bool, T.BooleanType()), (int, T.LongType()), (float, T.DoubleType()), (str, T.StringType()))
_NUMBERS = (T.NumericType, T.BooleanType)


def _equal(left: Column, left_type: T.DataType, right: Column, right_type: T.DataType) -> Column:
    # On pandas a flag equals the number of its value (True == 1); Spark in ANSI mode refuses to compare
    # a flag with a number at all, so both sides are compared as numbers.
    if (isinstance(left_type, _NUMBERS) and isinstance(right_type, _NUMBERS)
            and isinstance(left_type, T.BooleanType) != isinstance(right_type, T.BooleanType)):
        return left.cast("double") == right.cast("double")
    return left == right


def equal_columns(frame: DataFrame, left: str, right: str) -> Column:
    """The rows of ``frame`` whose columns ``left`` and ``right`` hold equal values as the pandas
    datasets compare them (null where either is missing)."""
    return _equal(column(left), frame.schema[left].dataType, column(right), frame.schema[right].dataType)


def equal_value(frame: DataFrame, name: str, value) -> Column:
    """The rows of ``frame`` whose column ``name`` equals ``value`` as a pandas column equals it (null
    where the column misses its value)."""
    if isinstance(value, np.generic):
        value = value.item()
    value_type = next((spark_type for kind, spark_type in _LITERAL_TYPES if isinstance(value, kind)), None)
    if value_type is None:
        return column(name) == F.lit(value)
    return _equal(column(name), frame.schema[name].dataType, F.lit(value), value_type)
