"""The bound on the engine's own work: what passes it fails before it is made, in one allocation or in
many, and the process's limit is back afterwards."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.skipif(not Path("/proc/self/status").exists() or not sys.platform.startswith("linux"),
                                reason="the bound reads the process's memory from /proc and sets its data limit")

# In a process of its own, as the bound holds for the whole process. The work gets 300 MiB more than
# the process holds; the allocation it tries is told by its name.
_BOUNDED = """import resource, sys
import numpy as np
from ovix_vantrel.engine import memory_bound
size, _ = memory_bound.memory_limit()
resident = next(int(line.split()[1]) << 10 for line in open('/proc/self/status') if line.startswith('VmRSS:'))
memory_bound.set_share((resident + (300 << 20)) / size)
before = resource.getrlimit(resource.RLIMIT_DATA)
allocations = {
    'one native allocation': lambda: np.ones(1 << 27),
    'one allocation never written': lambda: np.empty(1 << 27),
    'many small objects': lambda: [bytearray(1 << 12) for _ in range(1 << 18)],
    'within the bound': lambda: np.ones(1 << 20),
}
try:
    with memory_bound.memory_bound('the work'):
        allocations[sys.argv[1]]()
    print('done')
except memory_bound.MemoryBoundReached as error:
    print(error)
assert resource.getrlimit(resource.RLIMIT_DATA) == before
allocations[sys.argv[1]]()
print('unbounded afterwards')
"""


@pytest.mark.parametrize("allocation, said", [
    ("one native allocation", "The memory bound stopped the work: the process would have held more than "),
    ("one allocation never written", "The memory bound stopped the work: the process would have held more than "),
    ("many small objects", "The memory bound stopped the work: the process would have held more than "),
    ("within the bound", "done"),
])
def test_work_past_the_bound_fails_before_it_is_made_and_the_limit_is_back_after(allocation, said):
    run = subprocess.run([sys.executable, "-c", _BOUNDED, allocation], capture_output=True, text=True, timeout=300,
                         cwd=Path(__file__).resolve().parents[2])
    assert run.returncode == 0, run.stderr
    told, after = run.stdout.splitlines()
    assert told.startswith(said) and after == "unbounded afterwards", run.stdout
