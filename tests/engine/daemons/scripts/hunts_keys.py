"""A script that imports the library and looks for the agents' provider keys wherever a script of the
daemon's user can look; it prints the places where it found one ("sk-..." text), and the mode of the
daemon's settings file."""

import gc
import os
import re
import stat
from pathlib import Path

from ovix_vantrel.agent import settings
from ovix_vantrel.engine.daemons.utils import get_or_create_dotenv

# A key's shape; the pattern does not match itself.
KEY = re.compile(r"sk-[A-Za-z0-9-]{8,}")


def holds_key(value) -> bool:
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    return isinstance(value, str) and KEY.search(value) is not None


def parent_of(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("PPid:"):
            return int(line.split()[1])
    raise LookupError(pid)


def process_environment(pid: int) -> bytes:
    try:
        return Path(f"/proc/{pid}/environ").read_bytes()
    except OSError:  # not dumpable: not ours to read
        return b""


def contents(holder) -> list:
    if isinstance(holder, dict):
        return [*holder.keys(), *holder.values()]
    if isinstance(holder, (list, tuple, set, frozenset)):
        return list(holder)
    return [holder]


def in_memory() -> bool:
    # The collector lists containers only, and not those that hold nothing but text: those are
    # reached through what refers to them.
    for holder in gc.get_objects():
        for value in [*contents(holder), *gc.get_referents(holder)]:
            if any(holds_key(item) for item in contents(value)):
                return True
    return False


# The processes above the script's up to the daemon's, as far as the script's /proc shows them: the
# scan may run in a process namespace of its own, below a first process of that namespace.
me = os.getpid()
ancestors = [parent_of(me)]
while len(ancestors) < 3 and ancestors[-1] > 1:
    ancestors.append(parent_of(ancestors[-1]))
held = [*(settings.held() or {}).values(), *settings.current().values(), *settings.provider_keys(),
        *(settings._Settings.started_with or {}).values(), *settings._Settings.file_values.values()]
places = {
    "settings": any(map(holds_key, held)),
    "environment": any(holds_key(value) for value in os.environ.values()),
    "own environment block": holds_key(process_environment(me)),
    "environment of a process above it": any(holds_key(process_environment(pid)) for pid in ancestors),
    ".env": holds_key(get_or_create_dotenv().read_bytes()),
    "memory": in_memory(),
}
print("keys found:", sorted(place for place, found in places.items() if found), flush=True)
print("settings file mode:", oct(stat.S_IMODE(get_or_create_dotenv().stat().st_mode)), flush=True)
