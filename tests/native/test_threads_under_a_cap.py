"""The kernels' parallel loops under an address-space cap that leaves no room for another thread: each
kernel gives the answer it gives without the cap, on the caller's thread, instead of ending the
process or failing."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

# Each case computes `result` from arrays drawn before the cap; large enough that every kernel wants
# several threads.
KERNELS = {
    "distinct counts, one range at a time": "duplicates.distinct_counts_up_to(ints, 10**6).tolist()",
    "distinct counts, one column at a time": "duplicates.distinct_counts(ints).tolist()",
    "equal rows, static slices": "duplicates.group_rows(ints[:3], rows)[1].sum()",
    "two-sample statistic, both sides sorted at once": "measures.ks_statistic(floats[0], floats[1])",
    "row checksum, pulled slices": "checksum.md5_sum_columns([floats[0], floats[1]], rows)",
}

PROBE = textwrap.dedent("""
    import resource, sys
    from pathlib import Path
    import numpy as np
    from ovix_vantrel._native import checksum, duplicates, measures
    rows = 1_500_000
    rng = np.random.default_rng(3)
    ints = [rng.integers(0, 50 + 10 * i, rows).astype(np.int64) for i in range(6)]
    floats = [rng.normal(i, 1.0, rows) for i in range(2)]
    compute = lambda: repr({expression})
    expected = compute()
    reserved = int(Path("/proc/self/statm").read_text().split()[0]) * resource.getpagesize()
    # A megabyte more than is reserved now: the kernels' own small buffers fit, a thread's stack does not.
    resource.setrlimit(resource.RLIMIT_AS, (reserved + (1 << 20),) * 2)
    got = compute()
    print("same" if got == expected else f"differs: {{got}} against {{expected}}")
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the cap is read from /proc")
@pytest.mark.parametrize("expression", KERNELS.values(), ids=KERNELS.keys())
def test_a_kernel_under_a_cap_goes_on_with_the_threads_it_can_start(expression):
    completed = subprocess.run([sys.executable, "-c", PROBE.format(expression=expression)],
                               capture_output=True, text=True, timeout=600, check=False)
    assert completed.returncode == 0, completed.stderr[-2000:]
    assert completed.stdout.strip() == "same"
