"""The scan results the daemon keeps between requests, one per script, for its tests, RCAs and agents."""

from __future__ import annotations

import os
from collections import OrderedDict
from collections.abc import Iterator, Mapping, MutableMapping
from typing import Any

# How many scanned scripts the daemon keeps the results of. A scan holds the script's objects (its
# frames and models), so scripts scanned longer ago than the last few give theirs up.
KEPT_SCANS_VARIABLE = "OVIX_KEPT_SCANS"
DEFAULT_KEPT_SCANS = 8


def kept_scans_setting() -> int:
    """The number of scanned scripts to keep, from `OVIX_KEPT_SCANS`."""
    text = os.environ.get(KEPT_SCANS_VARIABLE, "").strip()
    if not text:
        return DEFAULT_KEPT_SCANS
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 1:
        raise ValueError(f"{KEPT_SCANS_VARIABLE} must be a whole number of at least 1, not {text!r}: set it so, "
                         f"or remove it for the default of {DEFAULT_KEPT_SCANS}")
    return count


class ScanStore(MutableMapping):
    """Scan results by script, the most recently scanned last.

    A script is one entry whatever its path's spelling (relative, with "./" or "..", through a link):
    paths are resolved against the workspace of the latest scan, as the scan itself resolves them.
    Beyond `limit` scripts, the least recently scanned one is dropped.
    """

    def __init__(self, entries: Mapping[str, Any] | None = None, limit: int | None = None,
                 workspace: str | os.PathLike | None = None) -> None:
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
        self._results.pop(key, None)
        self._results[key] = result
        while len(self._results) > self.limit:
            self._results.popitem(last=False)

    def __delitem__(self, path: Any) -> None:
        del self._results[self._key(path)]

    def __iter__(self) -> Iterator[str]:
        return iter(self._results)

    def __len__(self) -> int:
        return len(self._results)

    def __contains__(self, path: object) -> bool:
        try:
            return self._key(path) in self._results
        except KeyError:
            return False
