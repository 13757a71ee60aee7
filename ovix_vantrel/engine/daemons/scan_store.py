"""The scan results the daemon keeps between requests, one per script, for its tests, RCAs and agents."""

from __future__ import annotations

import os
from collections import OrderedDict
from collections.abc import Callable, Iterator, Mapping, MutableMapping
from typing import Any

from ovix_vantrel.engine.number_settings import number_setting

# How many scanned scripts the daemon keeps the results of. A scan holds the script's objects (its
# frames and models), so scripts scanned longer ago than the last few give theirs up.
KEPT_SCANS_VARIABLE = "OVIX_KEPT_SCANS"
DEFAULT_KEPT_SCANS = 8


def kept_scans_setting() -> int:
    """The number of scanned scripts to keep, from `OVIX_KEPT_SCANS`."""
    return number_setting(KEPT_SCANS_VARIABLE, int, lambda count: count >= 1, DEFAULT_KEPT_SCANS,
                          "a whole number of at least 1", f"for the default of {DEFAULT_KEPT_SCANS}")


class ScanStore(MutableMapping):
    """Scan results by script, the most recently scanned last.

    A script is one entry whatever its path's spelling (relative, with "./" or "..", through a link):
    paths are resolved against the workspace of the latest scan, as the scan itself resolves them.
    Beyond `limit` scripts, the least recently scanned one is dropped. `on_drop` is called with each
    result the store lets go of (dropped, replaced by a later scan of its script, or deleted).
    """

    def __init__(self, entries: Mapping[str, Any] | None = None, limit: int | None = None,
                 workspace: str | os.PathLike | None = None,
                 on_drop: Callable[[Any], None] | None = None) -> None:
        self.on_drop = on_drop
        self.limit = kept_scans_setting() if limit is None else limit
        if self.limit < 1:
            raise ValueError(f"limit must be at least 1, not {self.limit}")
        self._workspace = None if workspace is None else os.fspath(workspace)
        self._results: OrderedDict[str, Any] = OrderedDict()
        for path, result in (entries or {}).items():
            self[path] = result

    @property
    def workspace(self) -> str:
        """The folder relative paths are resolved against: the latest scan's workspace, else the
        daemon's current folder (which a scan without a workspace runs from too)."""
        return self._workspace if self._workspace is not None else os.getcwd()

    @workspace.setter
    def workspace(self, folder: str | os.PathLike) -> None:
        self._workspace = os.path.abspath(os.fspath(folder))

    def resolve(self, path: str | os.PathLike) -> str:
        """The script's path as one text for all its spellings: absolute, normalised, links followed."""
        joined = os.path.join(self.workspace, os.fspath(path))
        try:
            return os.path.realpath(joined)
        except (OSError, ValueError):  # a name the file system cannot take (a NUL, a lone surrogate)
            return os.path.abspath(joined)

    def keep(self, path: str, workspace: str | os.PathLike | None, result: Any) -> None:
        """Keep the result of a scan of `path` run in `workspace`."""
        if workspace is not None:
            self._workspace = os.path.abspath(os.fspath(workspace))
        self[path] = result

    def _key(self, path: Any) -> str:
        if not isinstance(path, (str, os.PathLike)):
            raise KeyError(path)
        return self.resolve(path)

    def __getitem__(self, path: Any) -> Any:
        return self._results[self._key(path)]

    def __setitem__(self, path: Any, result: Any) -> None:
        key = self._key(path)
        replaced = self._results.pop(key, None)
        self._results[key] = result
        if replaced is not None and replaced is not result:
            self._dropped(replaced)
        while len(self._results) > self.limit:
            self._dropped(self._results.popitem(last=False)[1])

    def __delitem__(self, path: Any) -> None:
        self._dropped(self._results.pop(self._key(path)))

    def _dropped(self, result: Any) -> None:
        if self.on_drop is not None:
            self.on_drop(result)

    def __iter__(self) -> Iterator[str]:
        return iter(self._results)

    def __len__(self) -> int:
        return len(self._results)

    def __contains__(self, path: object) -> bool:
        try:
            return self._key(path) in self._results
        except KeyError:
            return False
