import os
import subprocess
import sys

import ovix_vantrel
from ovix_vantrel import _native


def test_native_module_is_compiled_and_matches_package_version():
    assert _native.__file__.endswith(".so")
    assert _native.__version__ == ovix_vantrel.__version__


def test_the_kernels_share_work_over_the_cores_the_process_may_use():
    allowed = sorted(os.sched_getaffinity(0))
    assert _native.cores() == len(allowed)
    # Narrowed as taskset or a container's cpuset narrows it: read again, not remembered from the import.
    code = ("import os; from ovix_vantrel import _native; "
            f"os.sched_setaffinity(0, {{{allowed[0]}}}); print(_native.cores())")
    shown = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert shown.strip() == "1"
