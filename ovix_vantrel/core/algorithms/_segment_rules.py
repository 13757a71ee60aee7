"""Segment names: the readable rule of a tree node, and its simplification to one condition per column.

A name is clauses joined by " and "; a clause is a backquoted column, an operator and a value text
(a bare number, or a text between double quotes). Inside quotes and backquotes a backslash escapes
the next character, so a value or a column name holding quotes, backquotes or the word "and" stays
one token.
"""

from __future__ import annotations

import re
from typing import Any, Callable, Collection, Dict, Iterable, List, Mapping, Optional, Sequence, Set, Tuple

import numpy as np

from ovix_vantrel.core.datasets.clauses import conjunction, format_value, is_bare_number, quote_name
from ovix_vantrel.core.datasets.split_candidates import is_missing

# A separator counts only outside quoted texts and backquoted names. The search meets a quoted text or a
# backquoted name at its first character and passes over it whole, so the words inside it are never
# read as separators; escapes outside them pass as one token too. Each character is read once, with
# plain quantifiers only: possessive ones and atomic groups are misread by the `re` of early 3.11 releases.
_QUOTED_TOKEN = r'"(?:[^"\\]|\\.)*"|`(?:[^`\\]|\\.)*`|\\.'
AND_PATTERN = r"\s*and\s*"
WHITESPACE_PATTERN = r"\s+"


class OutsideQuotesSplitter:
    """Splits a text at the matches of a separator that lie outside quoted texts and backquoted names,
    as ``re.Pattern.split`` splits at every match."""

    def __init__(self, separator: str):
        self.pattern = separator
        self._tokens = re.compile(f"{_QUOTED_TOKEN}|(?P<separator>{separator})", re.DOTALL)

    def split(self, text: str) -> List[str]:
        pieces: List[str] = []
        start = 0
        for match in self._tokens.finditer(text):
            if match.lastgroup == "separator" and match.end() > match.start():
                pieces.append(text[start:match.start()])
                start = match.end()
        pieces.append(text[start:])
        return pieces


# Stands in a column's category set for its missing values.
MISSING_CATEGORY = None


def compile_splitters() -> Tuple[OutsideQuotesSplitter, OutsideQuotesSplitter]:
    return OutsideQuotesSplitter(AND_PATTERN), OutsideQuotesSplitter(WHITESPACE_PATTERN)


def value_text(value: Any) -> str:
    """The ordinary text form of a value: numbers as a clause writes them, anything else as its text."""
    return format_value(value) if is_bare_number(value) else str(value)


def quoted_value_text(value: Any) -> str:
    """A value text between double quotes, its own double quotes and backslashes escaped."""
    return '"' + str(value).replace("\\", "\\\\").replace('"', '\\"') + '"'


def category_value_text(value: Any) -> str:
    """A category as a segment name writes it: a boolean bare (True, False), as the conditions read a
    boolean column's values; any other category as its text between double quotes."""
    if isinstance(value, (bool, np.bool_)):
        return format_value(value)
    return quoted_value_text(value_text(value))


def name_clause(column: str, symbol: str, value_name: str) -> str:
    return f"{quote_name(column)} {symbol} {value_name}"


_AND_SPLITTER, _ = compile_splitters()


def last_clause(segment_name: str) -> str:
    """The clause a split added: the last one, a value or name holding "and" kept whole."""
    return _AND_SPLITTER.split(segment_name)[-1].strip()


def _list_text(texts: Iterable[str]) -> str:
    # The value texts as they stand (a quoted text keeps its quotes and escapes), so the list reads back.
    return "[" + ", ".join(sorted(texts)) + "]"


def simplify(
    segment_name: str,
    and_splitter: OutsideQuotesSplitter,
    whitespace_splitter: OutsideQuotesSplitter,
    categorical_features: Sequence[str],
    continuous_features: Sequence[str],
    cat_sets: Mapping[str, Collection[Any]],
) -> str:
    """One condition per column of the name, columns in the order of their backquoted tokens."""
    if not segment_name:
        return ""
    clauses: List[Tuple[str, str, str]] = []
    for text in and_splitter.split(segment_name):
        tokens = whitespace_splitter.split(text.strip())
        if len(tokens) >= 3:  # nothing the growth loop writes is shorter
            clauses.append((tokens[0].strip(), tokens[1], tokens[2]))
    categorical = {quote_name(name): name for name in categorical_features}
    continuous = {quote_name(name): name for name in continuous_features}
    result = ""
    for column in sorted({column for column, _, _ in clauses}):
        mine = [(op, value) for name, op, value in clauses if name == column]
        if column in categorical:
            condition = _categorical_rule(column, mine, cat_sets.get(categorical[column]))
        elif column in continuous:
            condition = _continuous_rule(column, mine)
        else:
            continue
        result = conjunction((result, condition))
    return result


def _categorical_rule(column: str, clauses: List[Tuple[str, str]], categories: Optional[Collection[Any]]) -> str:
    def remaining(excluded: Set[str]) -> Optional[Set[str]]:
        # The rows without a value are no category a rule can name: beside them, only the
        # excluded values can be stated.
        if categories is None or MISSING_CATEGORY in categories:
            return None
        return {value_text(value) for value in categories} - excluded

    # The values of a name are texts already; an equality given outright has kept its two blanks.
    return categorical_rule(column, clauses, remaining, str, _list_text, equal=" ==")


def categorical_rule(
    column: str,
    clauses: List[Tuple[str, str]],
    remaining: Callable[[Set[Any]], Optional[Collection[Any]]],
    item: Callable[[Any], str],
    items: Callable[[Collection[Any]], str],
    equal: str = "==",
) -> str:
    """The one condition that says what the (operator, value) clauses on a categorical column say.

    An equality clause wins. Else the excluded values, unless `remaining` (the column's categories the
    excluded values leave, None when the categories are unknown) leaves one category, an equality, or
    fewer categories than were excluded, a membership. `item` and `items` write a value and a list of
    values in the dialect of the name; `equal` is the operator of an equality given outright.
    """
    equal_values = [value for op, value in clauses if op == "=="]
    if equal_values:
        return f"{column} {equal} {item(equal_values[0])}"
    excluded = {value for op, value in clauses if op == "!="}
    if not excluded:
        return ""
    left = remaining(excluded)
    if left is not None:
        if len(left) == 1:
            return f"{column} == {item(next(iter(left)))}"
        if len(left) < len(excluded):
            return f"{column} in {items(left)}"
    if len(excluded) > 1:
        return f"not {column} in {items(excluded)}"
    return f"{column} != {item(next(iter(excluded)))}"


def _continuous_rule(column: str, clauses: List[Tuple[str, str]]) -> str:
    return range_rule(column, clauses, format_value)


def range_rule(column: str, clauses: List[Tuple[str, str]], number_text: Callable[[float], str]) -> str:
    """The tightest range of a continuous column's threshold clauses ((operator, value) pairs): the
    smallest upper bound and the largest lower bound, each written by ``number_text``."""
    uppers = [float(value) for op, value in clauses if op == "<="]
    lowers = [float(value) for op, value in clauses if op == ">"]
    if uppers and lowers:
        return f"{number_text(max(lowers))} < {column} <= {number_text(min(uppers))}"
    if uppers:
        return f"{column} <= {number_text(min(uppers))}"
    if lowers:
        return f"{column} > {number_text(max(lowers))}"
    return ""


def dot_text(text: str) -> str:
    """A text inside a quoted DOT string: double quotes escaped, nothing else."""
    return text.replace('"', '\\"')


def categories_by_column(
    categorical_features: Sequence[str], categories_of, encoders: Optional[Mapping[str, Any]]
) -> Dict[str, set]:
    """Category values of each categorical feature, decoded through its encoder when it has one."""
    cat_sets: Dict[str, set] = {}
    if encoders is None:
        return cat_sets
    for name in categorical_features:
        categories = list(categories_of(name))
        codes = [int(value) for value in categories if not is_missing(value)]
        encoder = encoders.get(name)
        cat_sets[name] = set(encoder.inverse_transform(codes)) if encoder is not None else set(codes)
        if len(codes) < len(categories):
            cat_sets[name].add(MISSING_CATEGORY)
    return cat_sets


# ---- node lists shared by both tree families ------------------------------------------------


def append_children(nodes: list, positions: Dict[int, int], parent: Any, children: Sequence[Any]) -> None:
    """Links ``children`` to ``parent`` and appends them, in order, to the tree's node list."""
    for child in children:
        child.parent_index = positions[id(parent)]
        parent.child_indices.append(len(nodes))
        positions[id(child)] = len(nodes)
        nodes.append(child)


def walk(nodes: Sequence[Any]):
    """(index, node) depth first, each node before its subtrees, the right subtree first."""
    stack = [0] if nodes else []
    while stack:
        index = stack.pop()
        node = nodes[index]
        yield index, node
        stack.extend(node.child_indices)


def listing_entry(tree: Any, node: Any, simplify: bool) -> Tuple[str, str, Optional[str]]:
    """A listed node's key ("all" for the root, else its rule, simplified when asked) and its parent's rule."""
    if not node.segment_name:
        key = "all"
    else:
        key = tree.simplify_segment_name(node.segment_name) if simplify else node.segment_name
    parent = tree.nodes[node.parent_index].segment_name if node.parent_index >= 0 else None
    return key, node.segment_name, parent
