"""The known name a caller most likely meant, for the messages that refuse an unknown one. It sits below
every module that refuses names, the binning rules among them, so all of them suggest alike."""

from __future__ import annotations

import difflib
import re
from typing import Any, List, Optional, Sequence


def with_nearest(name: Any, known: Sequence[str]) -> str:
    """The name quoted, with the nearest known name when one is close (a misspelling)."""
    nearest = nearest_name(str(name), list(known))
    return f"{name!r} (did you mean {nearest!r}?)" if nearest else repr(name)


def nearest_name(name: str, known: List[str]) -> Optional[str]:
    """The known name a caller most likely meant: one spelt nearly alike (a plural, a dropped letter),
    else one of which the name is a whole part (``measures`` for ``drift_measures``), else the closest."""
    alike = difflib.get_close_matches(name, known, n=1, cutoff=0.9)
    if alike:
        return alike[0]
    parts = [candidate for candidate in known
             if candidate.endswith(f"_{name}") or candidate.startswith(f"{name}_")]
    if parts:
        return min(parts, key=len)
    close = difflib.get_close_matches(name, known, n=1)
    return close[0] if close else _sharing_words(name, known)


def _words(name: str) -> List[str]:
    return [word for word in re.split(r"[_\-\s]+", name.lower()) if word]


def _sharing_words(name: str, known: List[str]) -> Optional[str]:
    """The known name that has the most of the name's words, each spelt nearly alike (``treshold_interval``
    has the word of ``thresholds``, ``measure_filter`` that of ``drift_measures``), the closest of them
    on a tie; None where no word is shared."""
    words = _words(name)

    def shared(candidate: str) -> int:
        theirs = _words(candidate)
        return sum(1 for word in words if len(word) > 2 and difflib.get_close_matches(word, theirs, n=1, cutoff=0.8))

    scored = [(shared(candidate), difflib.SequenceMatcher(None, name, candidate).ratio(), candidate)
              for candidate in known]
    best = max(scored, default=(0, 0.0, None))
    return best[2] if best[0] > 0 else None
