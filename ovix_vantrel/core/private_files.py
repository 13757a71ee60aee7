"""Files only their owner may read, written so that no reader ever sees half of one."""

from __future__ import annotations

import contextlib
import os
import tempfile
from pathlib import Path

OWNER_ONLY = 0o600


def write_private_file(path: str | os.PathLike, data: bytes, *, replace: bool = True) -> bool:
    """Write ``data`` to ``path`` as a file of mode 0600, all at once.

    The bytes go to a temporary file in the same folder (created 0600, so they are never
    readable by others, not even for a moment) which then takes the final name. With
    ``replace`` false an existing file is kept and False is returned, so that two processes
    creating the same file agree on one content. The folder must exist.
    """
    target = Path(path)
    fd, temp_name = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.")
    try:
        with os.fdopen(fd, "wb") as handle:
            handle.write(data)
            handle.flush()
            os.fsync(handle.fileno())
        if replace:
            os.replace(temp_name, target)
            return True
        try:
            os.link(temp_name, target)
        except FileExistsError:
            return False
        return True
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temp_name)
