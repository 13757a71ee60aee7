"""Typed entry points of the native condition parser and mask builder."""

from __future__ import annotations

from typing import List, Tuple

import numpy as np

from ovix_vantrel._native import condition as _native

KIND_INT = _native.KIND_INT
KIND_FLOAT = _native.KIND_FLOAT
KIND_BOOL = _native.KIND_BOOL
KIND_TEXT = _native.KIND_TEXT
# The operator code of a membership ("`c` in [...]"), which comes with its (kind, literal) items.
OP_IN = _native.OP_IN


def parse(condition: str) -> List[Tuple[bool, str, int, int, str, List[Tuple[int, str]]]]:
    return _native.parse(condition)


def float_operand(values: np.ndarray, op: int, rhs: float, negated: bool):
    return ("f", np.ascontiguousarray(values, dtype=np.float64), op, rhs, negated)


def int_operand(values: np.ndarray, op: int, rhs: int, negated: bool):
    return ("i", np.ascontiguousarray(values, dtype=np.int64), op, rhs, negated)


def uint_operand(values: np.ndarray, op: int, rhs: int, negated: bool):
    return ("u", np.ascontiguousarray(values, dtype=np.uint64), op, rhs, negated)


def mask_operand(mask: np.ndarray, negated: bool):
    return ("m", np.ascontiguousarray(mask, dtype=bool).view(np.uint8), negated)


def compare_text_objects(values: np.ndarray, op: int, literal: str) -> Tuple[np.ndarray, np.ndarray]:
    """(mask, positions of the cells that are neither text nor missing, for the caller to compare)."""
    values = np.ascontiguousarray(values, dtype=object)
    result, others = _native.compare_text_objects(values, op, literal)
    return result.view(bool), others


def conjunction(n_rows: int, operands) -> np.ndarray:
    floats = [operand[1:] for operand in operands if operand[0] == "f"]
    ints = [operand[1:] for operand in operands if operand[0] == "i"]
    uints = [operand[1:] for operand in operands if operand[0] == "u"]
    masks = [operand[1:] for operand in operands if operand[0] == "m"]
    return _native.conjunction(n_rows, floats, ints, uints, masks).view(bool)


# Row rules: node kinds as the native parser numbers them.
RULE_COLUMN = 0
RULE_TEXT = 4
RULE_COMPARE = 5


def parse_rule(rule: str) -> List[tuple]:
    """Nodes (kind, op, left, right, text, integer, floating) of a rule, children first."""
    return _native.parse_rule(rule)


def evaluate_rule(nodes, n_rows: int, ints, floats, masks, uints=(), missing=()) -> np.ndarray:
    """``missing`` holds (node, one bool per row) for the integer and truth-value columns that miss
    values; their values on those rows are ignored."""
    ints = [(node, np.ascontiguousarray(values, dtype=np.int64)) for node, values in ints]
    floats = [(node, np.ascontiguousarray(values, dtype=np.float64)) for node, values in floats]
    masks = [(node, np.ascontiguousarray(values, dtype=bool).view(np.uint8)) for node, values in masks]
    uints = [(node, np.ascontiguousarray(values, dtype=np.uint64)) for node, values in uints]
    missing = [(node, np.ascontiguousarray(rows, dtype=bool).view(np.uint8)) for node, rows in missing]
    return _native.evaluate_rule(nodes, n_rows, ints, floats, masks, uints, missing).view(bool)
