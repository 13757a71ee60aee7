"""The room a request has: every part of a prompt that grows with the user's script or data gets an
allowance of tokens and is cut to it, with a line saying what was left out, so that a request fits a
model's context of `CONTEXT_TOKENS` whatever the script's shape.

Tokens are counted from above, the way a byte-level tokenizer could at worst split a text one has not
seen: every digit, mark and run of white space a token, a run of plain letters a token per four of them,
and any other character a token per byte of its UTF-8 form (a name in another script or with emoji
costs what it may really cost).
"""

from __future__ import annotations

import re
from typing import Sequence

CONTEXT_TOKENS = 8192

# Allowances of the parts that grow with the input; with the fixed instructions of each agent, a
# request stays well within `CONTEXT_TOKENS`.
CODE_SNIPPETS_TOKENS = 1600
TEST_STORIES_TOKENS = 2000
DATASET_SUMMARIES_TOKENS = 2400
IMPORTS_TOKENS = 250
PROPOSED_FIXES_TOKENS = 2400
FIX_DESCRIPTIONS_TOKENS = 800
SCRIPT_TOKENS = 3000
# Fields of one line of a summary: a test's name and purpose, a flagged value, a list of names.
NAME_TOKENS = 40
PURPOSE_TOKENS = 60
VALUE_TOKENS = 16
NAMES_TOKENS = 640
# The lines of evidence of one test's flagged features, together.
EVIDENCE_TOKENS = 900
REPORT_TOKENS = 1200
TOOL_OUTPUT_TOKENS = 1200
# The messages of a chat request: the earlier turns and the turn under way with its tool outputs.
CHAT_MESSAGES_TOKENS = 6000

LETTERS_PER_TOKEN = 4
_PIECES = re.compile(r"[A-Za-z]+|\d|\s+|.", re.S)


def estimated_tokens(text: str) -> int:
    """The tokens `text` may take, counted from above."""
    count = 0
    for piece in _PIECES.findall(text):
        first = piece[0]
        if first.isascii() and first.isalpha():
            count += -(-len(piece) // LETTERS_PER_TOKEN)
        elif piece == " ":
            continue
        elif first.isascii():
            count += 1
        else:
            count += len(piece.encode("utf-8"))
    return count


LEFT_OUT_MARK = "left out here to fit the prompt]"


def _left_out(lines: int, characters: int) -> str:
    what = f"{lines} more line{'s' if lines != 1 else ''}" if lines else "the rest of the line"
    return f"[… {what} ({characters} characters) {LEFT_OUT_MARK}"


def _cut_line(line: str, tokens: int) -> str:
    """The head of one line that fits `tokens`, found by halving."""
    low, high = 0, len(line)
    while low < high:
        middle = (low + high + 1) // 2
        if estimated_tokens(line[:middle]) <= tokens:
            low = middle
        else:
            high = middle - 1
    return line[:low]


# What the marker of a cut costs at most.
_MARKER_TOKENS = estimated_tokens(_left_out(10 ** 9, 10 ** 12)) + 1


def head_within(text: str, tokens: int) -> str:
    """The head of `text` that a prompt shows in `tokens`: its first whole lines that fit, or, where not
    even its first line fits, the head of that line."""
    lines = text.split("\n")
    kept: list[str] = []
    spent = 0
    for line in lines:
        spent += estimated_tokens(line) + 1
        if spent > tokens:
            break
        kept.append(line)
    return "\n".join(kept) if kept else _cut_line(lines[0], max(tokens, 0))


def clipped(text: str, tokens: int) -> str:
    """One field of a line as it is when it fits `tokens`, else its head and how many characters follow."""
    if estimated_tokens(text) <= tokens:
        return text
    head = _cut_line(text, tokens)
    return f"{head}… ({len(text) - len(head)} more characters)"


def within_tokens(text: str, tokens: int) -> str:
    """`text` as it is when it fits `tokens`; otherwise its first lines that fit, the last of them cut
    inside where one line alone is too long, and a line saying how many lines and characters were
    left out."""
    if estimated_tokens(text) <= tokens:
        return text
    room = max(tokens - _MARKER_TOKENS, 0)
    lines = text.split("\n")
    kept: list[str] = []
    for line in lines:
        cost = estimated_tokens(line) + 1
        if cost > room:
            head = _cut_line(line, room - 1) if room > 1 else ""
            if head.strip():
                kept.append(head)
            break
        kept.append(line)
        room -= cost
    shown = "\n".join(kept)
    marker = _left_out(len(lines) - len(kept), len(text) - len(shown))
    return (shown + "\n" + marker) if shown else marker


def shares_within(costs: Sequence[int], tokens: int) -> list[int]:
    """The allowance of each of several texts of these `costs` that share `tokens`: those that fit a fair
    share keep their size and leave the rest of theirs to the others, which share what is left evenly."""
    if sum(costs) <= tokens:
        return list(costs)
    order = sorted(range(len(costs)), key=costs.__getitem__)
    shares: dict[int, int] = {}
    left, remaining = tokens, len(costs)
    for index in order:
        share = left // remaining
        shares[index] = min(costs[index], share)
        left -= shares[index]
        remaining -= 1
    return [shares[index] for index in range(len(costs))]


def shared_within(texts: Sequence[str], tokens: int) -> list[str]:
    """Texts that share one allowance (see `shares_within`), each cut to its share."""
    if not texts:
        return []
    costs = [estimated_tokens(text) for text in texts]
    shares = shares_within(costs, tokens)
    return [text if costs[index] <= shares[index] else within_tokens(text, shares[index])
            for index, text in enumerate(texts)]
