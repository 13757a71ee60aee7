"""Pandas' copy checks as the script would meet them alone.

Pandas (without copy-on-write) tells whether setting values on a frame may be setting them on a
copy of another frame by weak references the frame keeps to the frame it was taken from (`_is_copy`)
and a series to the frame that caches it (`_cacher`): a referent that is gone means the frame owns
its data, and no `SettingWithCopyWarning` (nor, under `mode.chained_assignment = "raise"`, the
error) is raised. The states of a scan hold the frames the script made, so the frame that
`pd.read_csv(...)` returned before `.dropna()` stays alive after the script let it go, and pandas
would warn of, or stop the script at, an assignment it lets through in a plain run.

While a script runs, these checks first look at each referent: one held by the scan's states alone
is, for the script, gone, and its reference is replaced by one to an object that is gone indeed.
Pandas then decides as it does in a plain run, and never writes a series' values back into a frame
the scan holds for the script. A referent the script still holds itself is left as it is."""

from __future__ import annotations

import sys
import weakref
from typing import Any, Callable


class _Gone:
    pass


# A reference whose referent no longer exists: what pandas finds when the frame is gone.
_GONE = weakref.ref(_Gone())
# References held to a referent while it is looked at: the argument of `getrefcount` and the
# local name of the function that asks.
_LOOKING = 2


class _Forgetful:
    """A frame's weak reference `name` as pandas reads it: one to a referent held by the scan's
    states alone reads as gone. A descriptor of the class, so that no frame of the scan's is on the
    stack when pandas warns (its warnings name the first frame outside pandas: the script's line)."""

    def __init__(self, name: str, default: Any, held_alone: Callable[[weakref.ref], bool]) -> None:
        self._name = name
        self._default = default
        self._held_alone = held_alone

    def __get__(self, frame: Any, owner: type | None = None) -> Any:
        if frame is None:
            return self._default
        attributes = frame.__dict__
        try:
            held = attributes[self._name]
        except KeyError:
            if self._default is _MISSING:
                raise AttributeError(self._name) from None
            return self._default
        if isinstance(held, weakref.ref):
            if self._held_alone(held):
                held = attributes[self._name] = _GONE
        elif isinstance(held, tuple) and len(held) == 2 and isinstance(held[1], weakref.ref) \
                and self._held_alone(held[1]):
            held = attributes[self._name] = (held[0], _GONE)
        return held

    def __set__(self, frame: Any, value: Any) -> None:
        frame.__dict__[self._name] = value

    def __delete__(self, frame: Any) -> None:
        try:
            del frame.__dict__[self._name]
        except KeyError:
            raise AttributeError(self._name) from None


_MISSING = object()


class ScanHeldCopies:
    """Hides the scan's states from pandas' copy checks while a script runs (a context); installed
    when the script's first state is recorded if pandas was not loaded before (`noticed`)."""

    def __init__(self, states_of: Callable[[int], list]) -> None:
        self._states_of = states_of
        self._saved: list[tuple[type, str, Any]] = []
        self._active = False

    def __enter__(self) -> ScanHeldCopies:
        self._active = True
        self._install()
        return self

    def __exit__(self, *exc: Any) -> bool:
        self._active = False
        for owner, name, original in reversed(self._saved):
            if original is _MISSING:
                delattr(owner, name)
            else:
                setattr(owner, name, original)
        self._saved.clear()
        return False

    def noticed(self, state: Any) -> None:
        """A state was recorded: pandas may have been loaded since the script began."""
        if self._active and not self._saved and "pandas.core.series" in sys.modules:
            self._install()

    def _install(self) -> None:
        generic = sys.modules.get("pandas.core.generic")
        series = sys.modules.get("pandas.core.series")
        if self._saved or generic is None or series is None:
            return
        for owner, name in ((generic.NDFrame, "_is_copy"), (series.Series, "_cacher")):
            original = owner.__dict__.get(name, _MISSING)
            if original is not _MISSING and hasattr(original, "__get__"):
                continue  # pandas' own descriptor: a pandas that decides otherwise
            self._saved.append((owner, name, original))
            setattr(owner, name, _Forgetful(name, original, self._held_by_the_scan_alone))

    def _held_by_the_scan_alone(self, reference: weakref.ref) -> bool:
        referent = reference()
        if referent is None:
            return False
        holders = 0
        for state in self._states_of(id(referent)):
            holders += getattr(state, "value", None) is referent
        # Any reference the scan does not know of (the script's names, a list of the script's, a
        # model's data) keeps the referent the script's.
        return holders > 0 and sys.getrefcount(referent) - _LOOKING <= holders
